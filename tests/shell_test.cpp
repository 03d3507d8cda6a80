/*
 * Checks the desktop shell's pieces apart from a running window: which links may open outside, how
 * the theme is chosen, how page command arguments are read and answers are written, posting tasks
 * to the GLib main loop, context menu requests, embedded page files, the tray icon's pixel
 * formats, the portal colour scheme, the single-instance lock and the icon theme folder. Each test
 * calls the pure function directly or turns the default GLib context by hand, so no window or
 * display is needed.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/application.h"
#include "base/page_call.h"
#include "shell/context_menu.h"
#include "shell/links.h"
#include "shell/main_thread.h"
#include "shell/page_scheme.h"
#include "shell/single_instance.h"
#include "shell/color_scheme.h"
#include "shell/tray.h"
#include "shell_test_icon.h"
#include "shell_test_page.h"
#include "support/temp_dir.h"
#include "pelto_tray_icon.h"

namespace pelto::shell {
namespace {

// As the cases show, http and https need "//", and mailto and tel need nothing more; the rest must
// start with a word character and have at least two characters, and schemes must be lowercase with
// nothing before them.
TEST(LinkScope, AcceptsOnlyTheFourSchemesWithAWordCharacterAndOneMore) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://corvane.io/terms", true},
      {"http://a1", true},
      {"https://_x", true},
      {"mailto:support@corvane.io", true},
      {"tel:+33123", false},  // "+" is not a word character
      {"tel:0123", true},
      {"mailto:ab", true},
      {"mailto:a", false},     // one character is not enough
      {"https://a", false},
      {"https://", false},
      {"https:///path", false},
      {"https://-x.org", false},
      {"http:/x.org", false},  // http needs the "//"
      {"https:x.org", false},
      {"HTTPS://corvane.io", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/x", false},
      {"pelto://localhost/index.html", false},
      {" https://corvane.io", false},
      {"", false},
      {"mailto:", false},
      {"telx:0123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_link_in_scope(c.url), c.allowed) << c.url;
}

TEST(Theme, DarkFromThePreferenceOrTheThemeName) {
  const struct {
    bool prefer_dark;
    const char* name;
    Theme theme;
  } cases[] = {
      {false, "Adwaita", Theme::Light},   {true, "Adwaita", Theme::Dark},      {false, "Adwaita-dark", Theme::Dark},
      {false, "Adwaita:dark", Theme::Dark}, {false, "Yaru-Dark", Theme::Dark}, {false, "Darkness", Theme::Light},
      {false, "", Theme::Light},
  };
  // The dark preference alone is enough; otherwise a name ending in a dark variant after '-' or
  // ':' counts, in either case, while a name that merely starts with "Dark" does not.
  for (const auto& c : cases) EXPECT_EQ(theme_from(c.prefer_dark, c.name), c.theme) << c.name;
  EXPECT_EQ(theme_name(Theme::Dark), "dark");
  EXPECT_EQ(theme_name(Theme::Light), "light");
}

TEST(Arguments, TypedLookupsNameTheArgumentAndTheCommand) {
  const Arguments args("save", nlohmann::json{{"apiKey", "k"}, {"n", 2.5}, {"flag", true}, {"code", 3}, {"none", nullptr}});
  EXPECT_EQ(args.string("apiKey").value(), "k");
  EXPECT_EQ(args.number("n").value(), 2.5);
  EXPECT_TRUE(args.boolean("flag").value());
  EXPECT_EQ(args.int32("code").value(), 3);

  const auto missing = args.string("team");
  ASSERT_FALSE(missing);
  // A missing argument's error is built by argument_error, and it quotes both the argument and the
  // command in backticks.
  EXPECT_EQ(missing.error(), argument_error("save", "team", "missing"));
  EXPECT_NE(missing.error().find("`team`"), std::string::npos);
  EXPECT_NE(missing.error().find("`save`"), std::string::npos);
  // A null value counts as not a string.
  EXPECT_FALSE(args.string("none"));

  for (const auto& error : {args.string("n").error(), args.boolean("apiKey").error(), args.number("flag").error(),
                            args.int32("n").error()}) {
    EXPECT_EQ(error.rfind("invalid argument `", 0), 0u) << error;
    EXPECT_NE(error.find("of command `save`"), std::string::npos) << error;
  }

  const Arguments not_object("save", nlohmann::json::array({1, 2}));
  EXPECT_FALSE(not_object.value("apiKey"));
  const Arguments absent("save", nlohmann::json());
  EXPECT_TRUE(absent.json().is_object());
  // 3e10 lies outside the int32 range, so int32 refuses it rather than narrowing it.
  EXPECT_FALSE(Arguments("exit", nlohmann::json{{"code", 3e10}}).int32("code"));
}

TEST(Arguments, ReadFromTheCallsTextWithProblemsThatOnlyALookUpReports) {
  // Blank text and JSON null both give an empty object, so a command called with no arguments
  // still reads as one.
  EXPECT_EQ(Arguments::parse("c", " \n").json(), nlohmann::json::object());
  EXPECT_EQ(Arguments::parse("c", "null").json(), nlohmann::json::object());
  EXPECT_EQ(Arguments::parse("c", R"({"a":1,"b":"x"})").int32("a").value(), 1);
  const struct {
    const char* text;
    std::string problem;
  } cases[] = {
      {"{not json", "invalid arguments of command `c`: not JSON"},
      {R"({"a":1,"b":2,"b":3})", argument_error("c", "b", "given twice")},
      {R"({"a":{"x":1,"x":2}})", argument_error("c", "a", "duplicate field `x`")},
  };
  for (const auto& c : cases) {
    const Arguments args = Arguments::parse("c", c.text);
    // Parse errors, including keys given twice at any depth, are kept and returned by every
    // lookup, whatever argument is asked for.
    EXPECT_EQ(args.value("a"), fail(c.problem)) << c.text << ": whichever argument is read";
    EXPECT_EQ(args.command(), "c");
  }
}

TEST(Bridge, AnswersAreOneJsonTextWithOkOrError) {
  // A value is wrapped under "ok" and a failure under "error"; a null value still gives an "ok"
  // key.
  EXPECT_EQ(nlohmann::json::parse(answer_text(nlohmann::json{{"a", 1}})), (nlohmann::json{{"ok", {{"a", 1}}}}));
  EXPECT_EQ(nlohmann::json::parse(answer_text(nlohmann::json())), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(nlohmann::json::parse(answer_text(fail("boom"))), (nlohmann::json{{"error", "boom"}}));
  // Bytes that are not UTF-8 must not lose the answer.
  EXPECT_NO_THROW(nlohmann::json::parse(answer_text(fail(std::string("bad \xff byte")))));
  EXPECT_EQ(command_not_found("get_Auth"), "command get_Auth not found");
}

TEST(MainThread, TasksRunOnTheLoopsThreadEvenWhileNobodyTurnsIt) {
  std::atomic<bool> ran{false};
  std::thread::id runner;
  std::thread([&] {
    // Posted from another thread; the task must wait in the default main context until that
    // context is turned.
    post_to_main_thread([&] {
      runner = std::this_thread::get_id();
      ran = true;
    });
  }).join();
  EXPECT_FALSE(ran) << "not on the posting thread";
  // The non-blocking iteration returns true while it dispatched something, so this runs every
  // pending source and stops once none is left.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(runner, std::this_thread::get_id());

  // In one of the loop's turns a task runs before the post returns.
  struct Turn {
    bool done = false;
    bool at_once = false;
  } turn;
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto& turn = *static_cast<Turn*>(data);
        // Here the post is made from inside a dispatch on the loop's own thread, and the task must
        // have run before post_to_main_thread returns.
        post_to_main_thread([&turn] { turn.done = true; });
        turn.at_once = turn.done;
        return G_SOURCE_REMOVE;
      },
      &turn);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(turn.at_once);
}

TEST(ContextMenu, ParsesEntriesAndRejectsIllFormedOnes) {
  const Arguments good("plugin:context_menu|show_context_menu",
                       nlohmann::json::parse(R"({"theme": "dark", "items": [
                         {"id": "managed", "label": "Managed", "disabled": false, "checked": true},
                         {"separator": true},
                         {"id": 7, "label": "Reset", "disabled": true}]})"));
  const auto request = parse_context_menu(good);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->theme, Theme::Dark);
  ASSERT_EQ(request->entries.size(), 3u);
  EXPECT_EQ(request->entries[0].id, "managed");
  EXPECT_EQ(request->entries[0].checked, true);
  EXPECT_TRUE(request->entries[1].separator);
  EXPECT_EQ(request->entries[2].id, 7);
  EXPECT_TRUE(request->entries[2].disabled);
  EXPECT_FALSE(request->entries[2].checked.has_value());

  // Each is rejected: no items, items not an array, an entry without an id or a label, a flag of
  // the wrong type, an unknown theme, an entry that is not an object.
  const char* bad[] = {
      R"({})",
      R"({"items": {}})",
      R"({"items": [{"label": "no id"}]})",
      R"({"items": [{"id": "x"}]})",
      R"({"items": [{"id": "x", "label": "X", "disabled": "yes"}]})",
      R"({"items": [{"id": "x", "label": "X", "checked": 1}]})",
      R"({"theme": "blue", "items": []})",
      R"({"items": [3]})",
  };
  for (const char* text : bad) {
    const auto parsed = parse_context_menu(Arguments("plugin:context_menu|show_context_menu", nlohmann::json::parse(text)));
    ASSERT_FALSE(parsed) << text;
    // Every rejection names the command, so the page can tell which call failed.
    EXPECT_NE(parsed.error().find("plugin:context_menu|show_context_menu"), std::string::npos) << parsed.error();
  }
}

TEST(EmbeddedFolder, ServesEveryFileWithItsMimeTypeAndBytes) {
  const AssetSet files = testing::shell_test_page();
  const std::filesystem::path folder = std::string(PELTO_FIXTURES_DIR) + "/shell/page";
  const struct {
    const char* request;
    const char* file;
    const char* mime;
  } cases[] = {
      {"/", "index.html", "text/html"},
      {"index.html", "index.html", "text/html"},
      {"/assets/app.js", "assets/app.js", "text/javascript"},
      {"/assets/style.css", "assets/style.css", "text/css"},
  };
  for (const auto& c : cases) {
    const EmbeddedFile* found = files.find(c.request);
    ASSERT_NE(found, nullptr) << c.request;
    EXPECT_EQ(found->path, c.file);
    EXPECT_EQ(found->mime_type, c.mime);
    const std::string bytes(reinterpret_cast<const char*>(found->bytes.data()), found->bytes.size());
    EXPECT_EQ(bytes, testing::read_file(folder / c.file)) << c.request;
  }
  // A folder path, a path going up with "..", or a name not embedded all give nullptr.
  EXPECT_EQ(files.files().size(), 3u);
  EXPECT_EQ(files.find("/missing.js"), nullptr);
  EXPECT_EQ(files.find("/assets"), nullptr);
  EXPECT_EQ(files.find("../page/index.html"), nullptr);
}

TEST(TrayIcon, DecodedAtBuildTimeAndSentAsBigEndianArgb) {
  const RgbaImage icon = testing::shell_test_icon();
  ASSERT_EQ(icon.width, 3u);
  ASSERT_EQ(icon.height, 2u);
  ASSERT_EQ(icon.rgba.size(), 3u * 2u * 4u);
  const std::vector<unsigned char> rgba(icon.rgba.begin(), icon.rgba.end());
  const std::vector<unsigned char> expected_rgba = {255, 0, 0, 255, 0, 255, 0, 127, 0, 0, 255, 255,
                                                    12, 38, 51, 255, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rgba, expected_rgba);
  // Each pixel's bytes are reordered with alpha first: red 255,0,0,255 becomes 255,255,0,0, and
  // the half-transparent green 0,255,0,127 becomes 127,0,255,0.
  const std::vector<unsigned char> expected_argb = {255, 255, 0, 0, 127, 0, 255, 0, 255, 0, 0, 255,
                                                    255, 12, 38, 51, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(argb32_from_rgba(icon), expected_argb);
  const std::vector<unsigned char> in_white = {255, 255, 255, 255, 127, 255, 255, 255, 255, 255, 255, 255,
                                               255, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255};
  // With WHITE every colour becomes 255 and only alpha survives, so the second pixel gives
  // 127,255,255,255.
  EXPECT_EQ(argb32_from_rgba(icon, WHITE), in_white) << "a template keeps only its alpha";

  const RgbaImage product = pelto::tray_icon_image();
  EXPECT_EQ(product.width, 702u);
  EXPECT_EQ(product.height, 720u);
  // 702 x 720 pixels at four bytes each is 2'021'760 bytes.
  EXPECT_EQ(product.rgba.size(), 2021760u);
}

TEST(ColorScheme, ThePortalsPreferenceFirstThenGtksTheme) {
  const struct {
    const char* value;  // GVariant text form, as the portal answers
    std::optional<std::uint32_t> scheme;
  } values[] = {
      {"uint32 0", 0u},      {"uint32 1", 1u},    {"uint32 2", 2u},  {"<uint32 1>", 1u},
      {"<<uint32 2>>", 2u},  {"uint32 3", std::nullopt},   {"int32 1", std::nullopt},
      {"'dark'", std::nullopt}, {"<<<uint32 1>>>", std::nullopt},
  };
  for (const auto& v : values) {
    GVariant* value = g_variant_parse(nullptr, v.value, nullptr, nullptr, nullptr);
    ASSERT_NE(value, nullptr) << v.value;
    EXPECT_EQ(parse_color_scheme(value), v.scheme) << v.value;
    g_variant_unref(value);
  }
  EXPECT_EQ(parse_color_scheme(nullptr), std::nullopt);

  // The portal's 1 means dark and 2 light; 0 or no portal answer leaves GTK's theme.
  EXPECT_EQ(desktop_theme(1u, Theme::Light), Theme::Dark);
  EXPECT_EQ(desktop_theme(2u, Theme::Dark), Theme::Light);
  EXPECT_EQ(desktop_theme(0u, Theme::Dark), Theme::Dark) << "no preference: GTK's";
  EXPECT_EQ(desktop_theme(0u, Theme::Light), Theme::Light);
  EXPECT_EQ(desktop_theme(std::nullopt, Theme::Dark), Theme::Dark) << "no portal: GTK's";
}

TEST(SingleInstance, NoLockIsTakenInAFolderThatAnotherUserCanChange) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> arrange;
    std::string why;
  };
  std::vector<Case> cases = {
      {"open to everyone", [](const auto& folder) { std::filesystem::permissions(folder, std::filesystem::perms(0777)); },
       "can be written by group or others (mode 0777)"},
  };
  // Root may open any file, so only a folder that truly is another user's shows the refusal.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    cases.push_back({"another user's",
                     [uid](const auto& folder) {
                       std::filesystem::permissions(folder, std::filesystem::perms(0755));
                       ASSERT_EQ(chown(folder.c_str(), uid, uid), 0);
                     },
                     "belongs to nobody"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const auto folder = home.path() / "Corvane";
    std::filesystem::create_directories(folder);
    c.arrange(folder);
    const auto claim = claim_single_instance(folder / "instance.lock", "io.corvane.test");
    // The claim must fail with the reason and must not have created the lock file.
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().find(c.why), std::string::npos) << claim.error();
    EXPECT_FALSE(std::filesystem::exists(folder / "instance.lock"));
  }
}

TEST(IconTheme, WritesEveryFileBelowTheFolderOrSaysItCannot) {
  testing::TempDir folder;
  static const unsigned char SVG[] = {'<', 's', 'v', 'g', '/', '>'};
  static const EmbeddedFile FILES[] = {{"hicolor/scalable/status/x-symbolic.svg", "image/svg+xml", SVG}};
  const AssetSet theme(FILES);
  const auto icons = folder / "runtime" / "icons";
  // The nested folders are created as needed, and a second write over the existing files must
  // still succeed.
  ASSERT_TRUE(write_icon_theme(icons.string(), theme));
  EXPECT_EQ(testing::read_file(icons / "hicolor/scalable/status/x-symbolic.svg"), "<svg/>");
  ASSERT_TRUE(write_icon_theme(icons.string(), theme)) << "a second agent writes the same files again";

  testing::write_file(folder / "taken", "a file where the folder should be");
  // A plain file where the folder should go makes the write fail rather than throw.
  EXPECT_FALSE(write_icon_theme((folder / "taken").string(), theme));
}

TEST(PageUrl, ServedFromTheShellsOwnScheme) {
  EXPECT_EQ(page_url("index.html"), "pelto://localhost/index.html");
  // A leading slash is dropped and a fragment is kept after the path.
  EXPECT_EQ(page_url("/index.html#bridge"), "pelto://localhost/index.html#bridge");
}

}  // namespace
}  // namespace pelto::shell
