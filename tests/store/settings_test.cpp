// The one list of settings: every manual page names every setting, and the settings file
// is written in a stable order that keeps what the list does not know.
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "store/files.h"
#include "support/e2e.h"

namespace zelvo::store {
namespace {

TEST(SettingList, EveryManualPageNamesEverySetting) {
  const auto man = std::filesystem::path(ZELVO_TEST_DATA) / ".." / ".." / "docs" / "man";
  int pages = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(man)) {
    if (entry.path().filename() != "zelvo.1") continue;
    ++pages;
    const std::string text = read_file(entry.path());
    for (const SettingInfo& s : setting_list()) {
      // groff may escape the underscores of a name it sets in bold.
      std::string escaped;
      for (char c : std::string(s.name)) escaped += c == '_' ? std::string("\\_") : std::string(1, c);
      EXPECT_TRUE(text.find(s.name) != std::string::npos || text.find(escaped) != std::string::npos)
          << entry.path() << " does not name " << s.name;
    }
  }
  EXPECT_EQ(pages, 2) << "the English and the Chinese zelvo.1 under " << man;
}

TEST(SettingList, DefaultsAndTypedValuesPassTheirOwnCheck) {
  for (const SettingInfo& s : setting_list()) {
    SCOPED_TRACE(s.name);
    if (s.type != SettingType::Hours) {
      EXPECT_EQ(setting_problem(s, setting_value_from_text(s, s.default_text)), std::nullopt);
    }
    EXPECT_NE(setting_problem(s, setting_value_from_text(s, "nonsense")), std::nullopt);
    EXPECT_NE(find_setting(s.name), nullptr);
  }
  EXPECT_EQ(find_setting("run_when_idel"), nullptr);
}

TEST(SettingList, FileKeepsTheListsOrderAndUnknownMembers) {
  test::TempDir home;
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  save_settings_object(Json::parse(
      R"({"zz_note": "mine", "active_hours": "22:00-07:30", "run_when_idle": true, "max_parallel_tasks": 2})"));
  const std::string text = read_file(SETTINGS_FILE.path());
  setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(
      text,
      "{\n  \"run_when_idle\": true,\n  \"max_parallel_tasks\": 2,\n  \"active_hours\": \"22:00-07:30\",\n"
      "  \"zz_note\": \"mine\"\n}");
  EXPECT_EQ(std::filesystem::status(home.path() / ".zelvo/settings.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace zelvo::store
