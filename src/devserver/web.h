// The console page that the dev server serves at "/": plain HTML, CSS and JavaScript from
// src/devserver/web, compiled into the binary.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "devserver/platform.h"

namespace zelvo::devserver {

struct WebFile {
  std::string_view name;  // "index.html", "app.js", ...
  std::string_view content;
};

// Every file of the page (generated at build time).
const std::vector<WebFile>& web_files();

// The answer to a GET of `target` when it names a file of the page ("/" is index.html);
// nothing otherwise.
std::optional<Reply> web_file(std::string_view target);

}  // namespace zelvo::devserver
