/*
 * Runs clipboard_command against a clipboard held in memory and checks the JSON or the error text
 * that comes back. A test fills the fixture's board, the installed service hands out handles that
 * read and write that same board, and the answer is compared with what the board holds. The
 * fixture installs a new service before each test; after removing it, it checks that the handles
 * opened were closed again. Besides ordinary reads and writes, the tests feed values at or past
 * size limits, paths that do not exist, and opens and writes that fail.
 */
#include "preload/clipboard/clipboard.hpp"

#include <png.h>

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/crypto.hpp"
#include "png_read.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload::clipboard {
namespace {

namespace fs = std::filesystem;

// A clipboard in memory; a field that is empty stands for a read that fails.
struct FakeBoard {
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> paths;
  std::optional<ClipboardImage> image;
  // When set, the message is what open or write_text fails with; unset lets the call go through.
  std::optional<std::string> open_error, write_error;
  // Raised by the handle's constructor and lowered by its destructor, so a handle that outlives
  // its command shows up as a count above zero in TearDown.
  int open_handles = 0;
};

class FakeService final : public ClipboardService {
 public:
  explicit FakeService(std::shared_ptr<FakeBoard> board) : board_(std::move(board)) {}
  // The board is consulted at each call, so a test can make later opens fail without installing
  // another service.
  Result<std::unique_ptr<ClipboardHandle>> open() override {
    if (board_->open_error) return fail(*board_->open_error);
    return std::unique_ptr<ClipboardHandle>(std::make_unique<Handle>(board_));
  }

 private:
  class Handle final : public ClipboardHandle {
   public:
    explicit Handle(std::shared_ptr<FakeBoard> board) : board_(std::move(board)) {
      ++board_->open_handles;
    }
    ~Handle() override { --board_->open_handles; }
    Result<std::string> read_text() override {
      if (!board_->text) return fail(std::string("no text"));
      return *board_->text;
    }
    Result<std::vector<std::string>> read_file_paths() override {
      if (!board_->paths) return fail(std::string("no files"));
      return *board_->paths;
    }
    // An unset image is a successful read holding nothing, whereas unset text or paths make their
    // reads fail.
    Result<std::optional<ClipboardImage>> read_image() override { return board_->image; }
    Status write_text(const std::string& text) override {
      if (board_->write_error) return fail(*board_->write_error);
      board_->text = text;
      return ok();
    }

   private:
    std::shared_ptr<FakeBoard> board_;
  };
  std::shared_ptr<FakeBoard> board_;
};

class Clipboard : public ::testing::Test {
 protected:
  // Service and fixture share one board, so changes a test makes after this point are seen by the
  // next command.
  void SetUp() override { set_clipboard_service(std::make_shared<FakeService>(board)); }
  void TearDown() override {
    set_clipboard_service(nullptr);
    EXPECT_EQ(board->open_handles, 0);
  }
  std::shared_ptr<FakeBoard> board = std::make_shared<FakeBoard>();
};

ClipboardImage solid(std::uint64_t w, std::uint64_t h) {
  ClipboardImage image{w, h, std::string(static_cast<std::size_t>(w * h * 4), '\0')};
  // 37 and the prime 251 share no factor, so the first 251 bytes all differ and swapped channels
  // or rows would show: byte 1 is 37, byte 7 is 259 % 251 = 8.
  for (std::size_t i = 0; i < image.rgba.size(); ++i)
    image.rgba[i] = static_cast<char>(i * 37 % 251);
  return image;
}

TEST_F(Clipboard, EmptyAndTextOnly) {
  auto empty = clipboard_command("getClipboard", nullptr);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(
      empty->dump(),
      R"({"filePaths":null,"formats":[],"hasImage":false,"imageDataURL":null,"imagePNG":null,"text":""})");
  // Text that is present but empty is treated like no text: it adds no format.
  board->text = "";
  EXPECT_EQ((*clipboard_command("getClipboard", nullptr))["formats"], nlohmann::json::array());
  board->text = "héllo";
  EXPECT_EQ(
      clipboard_command("getClipboard", nullptr)->dump(),
      R"({"filePaths":null,"formats":["text/plain"],"hasImage":false,"imageDataURL":null,"imagePNG":null,"text":"héllo"})");
}

TEST_F(Clipboard, FilePathsThatQualify) {
  test::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) {
    fs::path file = base / std::to_string(i);
    if (i % 3 != 1) std::ofstream(file) << "x";  // every third is missing
    paths.push_back(file.string());
  }
  // Put first, so that listed[0] being file 0 proves the relative path was skipped. Of the 151
  // entries, this one and the 50 missing files drop out, which leaves 100.
  paths.insert(paths.begin(), "relative/0");
  board->paths = paths;
  auto answer = clipboard_command("getClipboard", nullptr);
  ASSERT_TRUE(answer);
  const auto& listed = (*answer)["filePaths"];
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed[0], (base / "0").string());
  EXPECT_EQ(listed[1], (base / "2").string());
  EXPECT_EQ((*answer)["formats"], nlohmann::json::array({"text/uri-list"}));
  // With no path left after filtering, the answer is null and not an empty array.
  board->paths = std::vector<std::string>{(base / "1").string()};
  EXPECT_EQ((*clipboard_command("getClipboard", nullptr))["filePaths"], nullptr);
}

TEST_F(Clipboard, ImagesAreReencodedAsPngWithinLimits) {
  board->image = solid(3, 2);
  board->text = "t";
  auto answer = clipboard_command("getClipboard", nullptr);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["formats"], nlohmann::json::array({"text/plain", "image/png"}));
  EXPECT_TRUE((*answer)["hasImage"].get<bool>());
  std::string base64 = (*answer)["imagePNG"];
  EXPECT_EQ((*answer)["imageDataURL"], "data:image/png;base64," + base64);
  auto png = test::decode_png(*crypto::base64_decode(base64));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  EXPECT_EQ(png->color_type, PNG_COLOR_TYPE_RGBA);
  // PNG is lossless, so the pixels must return byte for byte, alpha included.
  EXPECT_EQ(png->rgba, board->image->rgba);

  struct Row {
    std::string label;
    ClipboardImage image;
  };
  ClipboardImage short_bytes = solid(3, 2);
  // 3 x 2 pixels need 24 bytes; this leaves 23.
  short_bytes.rgba.pop_back();
  const std::vector<Row> refused = {
      {"more than 16777216 pixels", solid(4097, 4096)},
      {"a byte short", short_bytes},
      {"too wide for 32 bits", ClipboardImage{1ull << 32, 1, std::string()}},
      {"a product that overflows", ClipboardImage{1ull << 33, 1ull << 33, std::string()}},
  };
  // The overflowing row has 2^66 pixels, which wraps to 0 in 64 bits and would then agree with its
  // empty byte string. A refused image does not fail the command; it is reported as no image.
  for (const auto& row : refused) {
    board->image = row.image;
    auto refused_answer = clipboard_command("getClipboard", nullptr);
    ASSERT_TRUE(refused_answer) << row.label;
    EXPECT_FALSE((*refused_answer)["hasImage"].get<bool>()) << row.label;
    EXPECT_EQ((*refused_answer)["imagePNG"], nullptr) << row.label;
  }
}

TEST_F(Clipboard, SetClipboard) {
  // NOLINTNEXTLINE(bugprone-string-constructor): a text of exactly the clipboard's 10 MiB limit
  const std::string limit(10485760, 'a');
  struct Row {
    nlohmann::json args;
    std::string answer;  // "null" written
  };
  // Braces follow nlohmann's rules: {"one"} is a one-element array, while {{"text", "two"}} is an
  // object with the key text. Both forms are accepted, but an object inside an array is not.
  const std::vector<Row> rows = {
      {{"one"}, "null"},
      {{{"text", "two"}}, "null"},
      {{""}, "null"},
      {nlohmann::json::array({{{"text", "x"}}}), "error: electron.setClipboard expects text"},
      {nlohmann::json::array(), "error: electron.setClipboard expects text"},
      {5, "error: electron.setClipboard expects text"},
      {{limit + "b"}, "error: electron.setClipboard text exceeds the 10 MiB limit"},
  };
  for (const auto& row : rows) {
    // Reset for each row, so a refused write can be told from one that went through.
    board->text = "old";
    auto answer = clipboard_command("setClipboard", row.args);
    EXPECT_EQ(answer ? answer->dump() : "error: " + answer.error(), row.answer)
        << row.args.dump().substr(0, 40);
    if (answer) {
      EXPECT_EQ(*board->text, row.args.is_array() ? row.args[0] : row.args["text"]);
    } else {
      EXPECT_EQ(*board->text, "old");
    }
  }
  EXPECT_TRUE(clipboard_command("setClipboard", {limit}));
  EXPECT_EQ(board->text->size(), limit.size());
  // A write failure is passed on as it is, without the prefix that an open failure gets.
  board->write_error = "pasteboard refused";
  EXPECT_EQ(clipboard_command("setClipboard", {"x"}).error(), "pasteboard refused");
}

TEST_F(Clipboard, OpenFailureAndUnknownMethods) {
  EXPECT_EQ(clipboard_command("readClipboard", nullptr).error(),
            "electron.readClipboard is not allowlisted");
  board->open_error = "no display";
  // The same unknown method now reports the failed open, so the clipboard is opened before the
  // method name is judged.
  EXPECT_EQ(clipboard_command("readClipboard", nullptr).error(),
            "clipboard unavailable: no display");
  EXPECT_EQ(clipboard_command("getClipboard", nullptr).error(),
            "clipboard unavailable: no display");
  set_clipboard_service(nullptr);
  EXPECT_EQ(clipboard_command("getClipboard", nullptr).error().rfind("clipboard unavailable: ", 0),
            0u);
}

}  // namespace
}  // namespace vessa::preload::clipboard
