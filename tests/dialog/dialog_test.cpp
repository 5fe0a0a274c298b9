// The open panel on the sim backend: the options' two forms, the limits at their boundaries, the
// picks' checks and several panels open at once.
#include "dialog/dialog.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/executor.hpp"
#include "launcher/sim_shell.hpp"
#include "support/eventually.hpp"

namespace vessa::dialog {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;
using nlohmann::json;

// Both windows in these tests load this same address, so a refusal of "onboarding" turns on the
// window label and not on the page.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

// The object form goes by key, the array form by position: filters first, then properties. Both
// must end in the same structure.
TEST(OpenDialogOptions, ReadsTheObjectAndArrayForms) {
  struct Row {
    const char* text;
    std::string answer;  // "<filters> <properties>" or the error text
  };
  // Unknown keys are ignored and null counts as absent. In the array form each level is an array:
  // [[["Images",["png","jpg"]]]] is the options, holding the filter list, holding one filter, so
  // it reads as "1 0". Array errors give the length found, and errors inside a filter are prefixed
  // with the field they came from.
  const std::vector<Row> rows = {
      {R"({})", "0 0"},
      {R"([])", "0 0"},
      {R"({"filters":[{"name":"Images","extensions":["png"],"x":1}],"other":2})", "1 0"},
      {R"({"properties":["openFile","multiSelections"]})", "0 2"},
      {R"([[["Images",["png","jpg"]]]])", "1 0"},
      {R"([[],["openDirectory"]])", "0 1"},
      {R"({"filters":null,"properties":null})", "0 0"},
      {R"([[],[],[]])", "invalid length 3, expected fewer elements in array"},
      {R"({"filters":[{"name":"Images"}]})", "field `filters`: missing field `extensions`"},
      {R"({"filters":[["Images"]]})",
       "field `filters`: invalid length 1, expected struct OpenDialogFilter with 2 elements"},
      {R"({"filters":[["Images",["png"],1]]})",
       "field `filters`: invalid length 3, expected fewer elements in array"},
      {R"("openFile")", "invalid type: string \"openFile\", expected struct OpenDialogOptions"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = read_options(json::parse(row.text));
    // Success is reduced to two counts and failure to its text, so one string comparison covers
    // both outcomes.
    EXPECT_EQ(
        read ? fmt::format("{} {}", read->filters.size(), read->properties.size()) : read.error(),
        row.answer);
  }
  // Duplicates are looked for in the raw text because a parsed JSON object holds a key once. The
  // second text repeats a key inside a filter, so nested objects are covered too.
  for (const char* text : {R"({"filters":[],"filters":[]})",
                           R"({"filters":[{"name":"a","name":"b","extensions":["x"]}]})"}) {
    EXPECT_FALSE(refuse_duplicate_keys(text)) << text;
  }
  // A true result means the text was accepted, in spite of the function's name.
  EXPECT_TRUE(refuse_duplicate_keys(R"({"filters":[{"name":"a","extensions":["x"]}]})"));
}

// The shell with the command, a main window on the front and real pools: each panel waits on a
// blocking-pool thread until the test answers it.
class Panels {
 public:
  // The handler reaches the dispatcher through this when a call arrives. The commands are
  // registered in the body, before the main window opens and any call can be made.
  Panels()
      : shell([this](fw::Builder& builder) {
          builder.invoke_handler(
              [this](fw::AdmittedCall call) { return dispatcher->dispatch(std::move(call)); });
        }) {
    // The app is handed over as a function that reads shell.app when called, not as a pointer
    // taken now.
    EXPECT_TRUE(register_commands(*dispatcher, {[this] { return shell.app.get(); }}));
    shell.open("main", kFront);
  }
  // Runs before any member is destroyed, so the dispatcher is shut down while the shell and the
  // executor still exist.
  ~Panels() { dispatcher->shutdown(); }

  // Does not wait: the future stays pending while the panel is open, which lets a test inspect the
  // panel or open another one.
  std::future<fw::Answer> ask(const json& options, const std::string& label = "main") {
    return shell.driver->invoke(label, "show_open_dialog", {{"options", options}});
  }
  // The answer once the test answered the one open panel with `items`.
  fw::Answer answered(const json& options, const std::vector<std::string>& items) {
    auto answer = ask(options);
    // The command runs on another thread, so the panel appears some time after the call. Waiting
    // for exactly one makes index 0 the right panel below.
    EXPECT_TRUE(test::eventually([&] { return shell.driver->open_file_dialogs().size() == 1; }));
    EXPECT_TRUE(shell.driver->answer_file_dialog(0, items));
    EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
    return answer.get();
  }

  // The two pool functions hold their own references to the executor, so it lives at least as long
  // as they do.
  std::shared_ptr<base::Executor> executor = std::make_shared<base::Executor>();
  std::shared_ptr<command_table::Dispatcher> dispatcher =
      std::make_shared<command_table::Dispatcher>(command_table::Pools{
          [e = executor](std::function<void()> job) { (void)e->spawn(std::move(job)); },
          [e = executor](std::function<void()> job) { (void)e->spawn_blocking(std::move(job)); }});
  // Declared last so that it is built after the dispatcher its handler uses and destroyed before
  // it.
  test::SimShell shell;
};

// The command's errors are plain JSON strings, so whole answers can be compared.
fw::Answer error(const std::string& text) {
  return fw::Answer(tl::unexpected(json(text)));
}
// An empty pick is the cancelled answer: canceled is true and filePaths is an empty array, not
// absent.
fw::Answer picked(const std::vector<std::string>& paths) {
  return fw::Answer(json{{"canceled", paths.empty()}, {"filePaths", paths}});
}

json filter(const std::string& name, const std::vector<std::string>& extensions) {
  return {{"name", name}, {"extensions", extensions}};
}
// The parentheses matter: they ask for count copies of one filter, where braces would list
// elements.
json filters(std::size_t count) {
  return json::array_t(count, filter("Images", {"png"}));
}
std::vector<std::string> texts(std::size_t count, const std::string& text) {
  return std::vector<std::string>(count, text);
}

// Each row breaks a rule that must be caught before a panel is shown.
TEST(ShowOpenDialog, RefusesBrokenLimitsBeforeAnyPanel) {
  const std::string kFilter = "showOpenDialog contains an invalid filter";
  const std::string kExtension = "showOpenDialog contains an invalid extension";
  struct Row {
    const char* name;
    json options;
    std::string error;
  };
  // Counts and lengths sit one past the accepted maximum: 33 filters, 129 bytes of name, 33
  // extensions, 33 characters. The ideographic space U+3000 counts as white space, so that name is
  // blank. The last row has two errors, an empty filter name and an unknown property, and fixes
  // that filters are checked first.
  const std::vector<Row> rows = {
      {"33 filters", {{"filters", filters(33)}}, "showOpenDialog accepts at most 32 filters"},
      {"name of 129 bytes", {{"filters", {filter(std::string(129, 'n'), {"png"})}}}, kFilter},
      {"name of white space", {{"filters", {filter(" \t\u3000", {"png"})}}}, kFilter},
      {"no extension", {{"filters", {filter("Images", {})}}}, kFilter},
      {"33 extensions", {{"filters", {filter("Images", texts(33, "png"))}}}, kFilter},
      {"leading dot", {{"filters", {filter("Images", {".png"})}}}, kExtension},
      {"wildcard", {{"filters", {filter("Images", {"*"})}}}, kExtension},
      {"space", {{"filters", {filter("Images", {"p ng"})}}}, kExtension},
      {"non-ASCII letter", {{"filters", {filter("Images", {"pñg"})}}}, kExtension},
      {"33 characters", {{"filters", {filter("Images", {std::string(33, 'p')})}}}, kExtension},
      {"empty extension", {{"filters", {filter("Images", {""})}}}, kExtension},
      {"capitalised property",
       {{"properties", {"OpenFile"}}},
       "showOpenDialog property OpenFile is not supported"},
      {"files and folders",
       {{"properties", {"openFile", "openDirectory"}}},
       "showOpenDialog cannot select files and directories together"},
      {"the filter before the property",
       {{"filters", {filter("", {"png"})}}, {"properties", {"nope"}}},
       kFilter},
  };
  Panels panels;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = panels.ask(row.options);
    // The wait is bounded because nothing here answers a panel: if one opened by mistake, get()
    // alone would block.
    ASSERT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(answer.get(), error(row.error));
  }
  // Only "main" may ask, whatever it asks.
  panels.shell.open("onboarding", kFront);
  // From "main" these 33 filters would give the filter count error. Getting the window error
  // instead shows that the label is checked before the options.
  auto answer = panels.ask(json{{"filters", filters(33)}}, "onboarding");
  ASSERT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(answer.get(), error("file dialogs are restricted to the main window"));
  // Covers the whole test: had any row opened a panel, it would still be listed here, as none is
  // answered.
  EXPECT_TRUE(panels.shell.driver->open_file_dialogs().empty());
}

TEST(ShowOpenDialog, ShowsThePanelTheOptionsAskFor) {
  struct Row {
    const char* name;
    json options;
    bool directory, multiple;
    std::size_t filters;
  };
  // The long row sits exactly on the limits. Its name has a leading space, then "My Ímages." at 11
  // bytes because Í takes two, then 116 letters: 128 bytes, or 127 once trimmed. Its extensions
  // are 30 letters plus "_-", which also shows that both signs are allowed. Repeating a property
  // is accepted and changes nothing.
  const std::vector<Row> rows = {
      {"nothing: one file", json::object(), false, false, 0},
      {"array form", json::array({filters(1), {"multiSelections"}}), false, true, 1},
      {"32 filters, names of 128 bytes and inner spaces, 32 extensions of 32 bytes",
       {{"filters", json::array_t(32, filter(" My Ímages." + std::string(116, 'n'),
                                             texts(32, std::string(30, 'a') + "_-")))}},
       false,
       false,
       32},
      {"several folders", {{"properties", {"openDirectory", "multiSelections"}}}, true, true, 0},
      {"one folder", {{"properties", {"openDirectory"}}}, true, false, 0},
      {"several files, repeated",
       {{"properties", {"multiSelections", "multiSelections"}}},
       false,
       true,
       0},
  };
  Panels panels;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = panels.ask(row.options);
    // The count is one for every row because the previous panel was answered at the end of its
    // turn.
    ASSERT_TRUE(
        test::eventually([&] { return panels.shell.driver->open_file_dialogs().size() == 1; }));
    fw::FileDialog shown = panels.shell.driver->open_file_dialogs().front();
    EXPECT_EQ(shown.directory, row.directory);
    EXPECT_EQ(shown.multiple, row.multiple);
    EXPECT_EQ(shown.parent, std::optional<std::string>("main"));
    ASSERT_EQ(shown.filters.size(), row.filters);
    if (row.filters > 0) {
      // The display name trimmed, the extensions as they came.
      using Filter = std::pair<std::string, std::vector<std::string>>;
      // Two rows carry filters, and the form of their options tells them apart: the array row
      // expects Images, the object row the long name without its leading space.
      const Filter wanted = row.options.is_array() ? Filter("Images", {"png"})
                                                   : Filter("My Ímages." + std::string(116, 'n'),
                                                            texts(32, std::string(30, 'a') + "_-"));
      EXPECT_EQ(shown.filters[0], wanted);
    }
    // Answering with no items cancels the panel, which also clears the list for the next row.
    ASSERT_TRUE(panels.shell.driver->answer_file_dialog(0, {}));
    ASSERT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(answer.get(), picked({}));
  }
}

// One bad item refuses the whole answer, even when a good path comes before it.
TEST(ShowOpenDialog, ChecksWhatWasPicked) {
  struct Row {
    const char* name;
    std::vector<std::string> items;
    fw::Answer answer;
  };
  // A hundred picks pass and 101 do not, and repeated paths are kept. File URLs are decoded: %20
  // gives a space and %C3%A9 the two bytes of é, with localhost taken as this machine. In
  // dir/a:b.png the colon follows a slash, so it is no URL scheme and the text fails as a relative
  // path. The byte %FF is not valid UTF-8 and becomes U+FFFD; its literal is split because the
  // letter b would otherwise extend the hex escape.
  const std::vector<Row> rows = {
      {"100 picks", texts(100, "/tmp/a.png"), picked(texts(100, "/tmp/a.png"))},
      {"101 picks", texts(101, "/tmp/a.png"), error("showOpenDialog returned too many selections")},
      {"file URLs",
       {"file:///home/u/My%20Files/a%C3%A9.png", "file://localhost/srv/b"},
       picked({"/home/u/My Files/aé.png", "/srv/b"})},
      {"a URL of another host",
       {"/tmp/a", "file://server/share/a"},
       error("URL is not a valid path")},
      {"a NUL inside", {"file:///tmp/a%00b"}, error("URL is not a valid path")},
      {"a URL of another scheme",
       {"/tmp/a", "sftp://host/a.png"},
       error("URL is not a valid path")},
      {"a web URL", {"HTTPS://host/a.png"}, error("URL is not a valid path")},
      {"a relative path with a colon after a slash",
       {"dir/a:b.png"},
       error("showOpenDialog returned a non-absolute path")},
      {"a relative path",
       {"/tmp/a", "b.png"},
       error("showOpenDialog returned a non-absolute path")},
      {"bytes that are not text",
       {"file:///tmp/a%FFb"},
       picked({"/tmp/a\xEF\xBF\xBD"
               "b"})},
  };
  Panels panels;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(panels.answered({{"properties", {"multiSelections"}}}, row.items), row.answer);
  }
}

TEST(ShowOpenDialog, SeveralPanelsAtOnceEachAnsweredAlone) {
  Panels panels;
  // The two calls run on pool threads, so their panels may open in either order. The folder panel
  // is therefore found by its directory flag and not by position.
  auto first = panels.ask(json::object());
  auto second = panels.ask({{"properties", {"openDirectory"}}});
  ASSERT_TRUE(
      test::eventually([&] { return panels.shell.driver->open_file_dialogs().size() == 2; }));
  // The later panel answered first: the earlier one still waits, and neither blocks the other.
  const std::size_t folder = panels.shell.driver->open_file_dialogs()[0].directory ? 0 : 1;
  ASSERT_TRUE(panels.shell.driver->answer_file_dialog(folder, {"/srv"}));
  ASSERT_EQ(second.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(second.get(), picked({"/srv"}));
  // A zero wait just polls: the first call must still be pending after the second has finished.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  // The answered panel has left the list, so the remaining one is at index 0 wherever it stood
  // before.
  ASSERT_TRUE(panels.shell.driver->answer_file_dialog(0, {"/tmp/a"}));
  ASSERT_EQ(first.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(first.get(), picked({"/tmp/a"}));
}

}  // namespace
}  // namespace vessa::dialog
