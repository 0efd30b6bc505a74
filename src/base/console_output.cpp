// The console: the terminal's width and styling, lines written as ANSI or plain text.
#include "base/console.h"

#include <cstdlib>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace zelvo::console {

namespace {

int terminal_width(std::FILE* stream) {
  winsize ws{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* cols = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long n = std::strtol(cols, &end, 10);
    if (end != cols && *end == '\0' && n > 0 && n < 100000) return static_cast<int>(n);
  }
  return 80;
}

}  // namespace

Console::Console(std::FILE* stream) : stream_(stream) {
  width_ = terminal_width(stream);
  // A dumb terminal shows escape codes as text.
  const char* term = std::getenv("TERM");
  styled_ = ::isatty(::fileno(stream)) == 1 && std::getenv("NO_COLOR") == nullptr &&
            !(term && std::string_view(term) == "dumb");
}

Console::Console(std::FILE* stream, int width, bool styled)
    : stream_(stream), width_(width), styled_(styled) {}

// One piece of a line in its style: each stretch between line breaks wrapped in its own
// SGR sequence and reset, so that a style never carries past the end of a line.
void Console::append_ansi(std::string& out, std::string_view text, const Style& style) const {
  std::string sgr;
  style.append_sgr(sgr);
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    if (!piece.empty()) {
      if (sgr.empty())
        out.append(piece);
      else
        out.append("\x1b[").append(sgr).append("m").append(piece).append("\x1b[0m");
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

std::string Console::to_ansi(const Text& text) const {
  if (!styled_) return text.plain();
  std::string out;
  for (const Span& span : text.spans()) append_ansi(out, span.text, span.style);
  return out;
}

void Console::write(const Text& text) {
  std::string s = to_ansi(text);
  std::fwrite(s.data(), 1, s.size(), stream_);
  std::fflush(stream_);
}

void Console::print(const Text& text) {
  std::string s = to_ansi(text);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stream_);
  std::fflush(stream_);
}

void Console::print(const Renderable& item) {
  // Lines go out in blocks as they are made, so a long table never sits in memory whole.
  constexpr size_t BLOCK = 64 * 1024;
  std::string s;
  auto flush = [&] {
    std::fwrite(s.data(), 1, s.size(), stream_);
    s.clear();
  };
  auto put = [&](const Line& line) {
    if (!styled_ || !line.styled()) {
      s += line.bytes();
    } else {
      size_t from = 0;
      for (const Line::Run& r : line.runs()) {
        append_ansi(s, std::string_view(line.bytes()).substr(from, r.end - from), *r.style);
        from = r.end;
      }
    }
    s += '\n';
    if (s.size() >= BLOCK) flush();
  };
  try {
    item.render(width_, LineSink(put, styled_));
  } catch (...) {
    flush();  // the lines made before a row failed are shown
    throw;
  }
  flush();
  std::fflush(stream_);
}

Console& out() {
  static Console console(stdout);
  return console;
}

}  // namespace zelvo::console
