// The media library over a real database and a real media folder: what
// SaveAd leaves behind on success and on every failure, DeleteAd's order,
// the start-up sweep of cut-off uploads, and the time zone setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "content/content.h"
#include "platform/sha256.h"
#include "testing.h"

namespace corvelle::content {
namespace {

namespace fs = std::filesystem;

// Bytes handed out in pieces; optionally fails after them instead of
// ending. Remembers whether it was read at all and whether it has ended.
class Bytes : public ByteSource {
 public:
  // piece caps how much one Read hands out, so a 300000-byte body with piece 70000 arrives in five
  // reads: four of 70000 bytes and one of 20000.
  explicit Bytes(std::string data, std::size_t piece = 1000,
                 std::optional<Error> fail = std::nullopt)
      : data_(std::move(data)), piece_(piece), fail_(std::move(fail)) {}

  // Once every byte has been handed out, each further call returns the stored error again, or
  // returns zero and marks the source ended. An empty string reaches that branch on the first
  // call.
  Result<std::size_t> Read(std::span<char> out) override {
    read_ = true;
    if (pos_ == data_.size()) {
      if (fail_) return *fail_;
      ended_ = true;
      return std::size_t{0};
    }
    // The count is the smallest of the caller's buffer, the piece size and what is left. With
    // piece 4096 and a larger buffer, each read yields 4096 until the tail.
    const std::size_t n = std::min({out.size(), piece_, data_.size() - pos_});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // True after any call to Read, even one that returned nothing. Tests use it to show that a
  // refusal came before the body was touched.
  bool read() const { return read_; }
  // True only after a read that returned zero, so a source built with a failure never ends.
  bool ended() const { return ended_; }

 private:
  const std::string data_;
  const std::size_t piece_;
  const std::optional<Error> fail_;
  std::size_t pos_ = 0;
  bool read_ = false;
  bool ended_ = false;
};

// Each test gets a fresh database and its own temporary folder. media_ is not created here, so the
// first test can show Service::New creating it.
class MediaLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = store::Store::Open({}, dir_.Join("agent.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    auto service = Service::New(*store_, media_);
    ASSERT_TRUE(service.ok()) << service.error().message();
    service_ = std::move(*service);
  }

  // Names are sorted because directory order is unspecified, which keeps comparisons with expected
  // vectors stable.
  std::vector<std::string> MediaFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(media_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::size_t AdRows() { return store_->ListAds({})->size(); }

  // Nothing of a failed upload remains.
  void ExpectNothingLeft() {
    // front() is streamed only when the check fails, that is, only when the list is not empty.
    EXPECT_TRUE(MediaFiles().empty()) << MediaFiles().front();
    EXPECT_EQ(AdRows(), 0u);
  }

  // Streams the bytes in pieces of up to 1000 under the name "ad". On failure the error is
  // recorded and an empty Ad is returned, so later checks fail rather than crash.
  store::Ad Save(const std::string& bytes, const std::string& type = "image/png") {
    Bytes body(bytes);
    auto ad = service_->SaveAd({}, "ad", type, body);
    EXPECT_TRUE(ad.ok()) << ad.error().message();
    return ad.ok() ? *ad : store::Ad{};
  }

  testing::TempDir dir_;
  // Declared after dir_ because members are initialised in declaration order, and Join needs the
  // temporary folder to exist first.
  const std::string media_ = dir_.Join("data/media");
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(MediaLibraryTest, NewMakesTheFolderAndSweepsCutOffUploads) {
  struct stat st {};
  ASSERT_EQ(::stat(media_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The expected mode is 0750 with the process umask applied. The lambda reads the umask by
  // setting it to zero and restoring it at once. A umask of 077, for example, gives 0700.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // A later start finds the folder, removes the temporary files of uploads
  // that a crash cut off, and keeps everything else.
  const store::Ad ad = Save("complete");
  // Both this name and the bare prefix on the next line count as cut-off uploads, and both are
  // swept.
  testing::WriteFile(media_ + "/upload-123456", "half");
  testing::WriteFile(media_ + "/upload-", "half");
  testing::WriteFile(media_ + "/notes.txt", "keep");
  auto again = Service::New(*store_, media_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The saved ad's file is named by its id, and notes.txt is kept because it lacks the prefix.
  std::vector<std::string> expected = {ad.ID, "notes.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(MediaFiles(), expected);

  testing::WriteFile(dir_.Join("file"), "x");
  // A regular file where the folder should be, or where its parent should be, makes New fail.
  EXPECT_FALSE(Service::New(*store_, dir_.Join("file")).ok());
  EXPECT_FALSE(Service::New(*store_, dir_.Join("file/media")).ok());
}

TEST_F(MediaLibraryTest, SaveAdStoresOneFileAndOneMatchingRow) {
  std::string bytes;
  // 300000 bytes of varied values, later streamed in 70000-byte pieces, so that size and digest
  // are checked across several reads.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 31 % 251);
  Bytes body(bytes, 70000);
  // The MIME parameters are kept in the row. The ad's type comes from the part before the slash.
  auto ad = service_->SaveAd({}, " Lobby loop ", "video/mp4; codecs=\"avc1\"", body);
  ASSERT_TRUE(ad.ok()) << ad.error().message();

  EXPECT_EQ(ad->Name, " Lobby loop ") << "the name is stored as given";
  EXPECT_EQ(ad->Type, "video");
  EXPECT_EQ(ad->MimeType, "video/mp4; codecs=\"avc1\"");
  EXPECT_EQ(ad->SizeBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(ad->SHA256, platform::Sha256Hex(bytes));
  EXPECT_FALSE(ad->DurationMs.has_value());
  EXPECT_EQ(ad->ID.size(), 36u);

  EXPECT_EQ(MediaFiles(), std::vector<std::string>{ad->ID});
  EXPECT_EQ(service_->MediaPath(ad->ID), media_ + "/" + ad->ID);
  // EXPECT_TRUE over == keeps a mismatch from printing a 300000-byte string.
  EXPECT_TRUE(testing::ReadFile(service_->MediaPath(ad->ID)) == bytes);
  auto row = store_->GetAd({}, ad->ID);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->SHA256, ad->SHA256);
  EXPECT_EQ((*row)->SizeBytes, ad->SizeBytes);
  EXPECT_EQ((*row)->MimeType, ad->MimeType);
  EXPECT_FALSE((*row)->DurationMs.has_value());

  // The same bytes again: another ad with the same digest.
  const store::Ad twin = Save(bytes, "image/svg+xml");
  // Equal bytes are not merged: the second upload gets its own id and file with the same digest.
  // image/svg+xml maps to type image.
  EXPECT_NE(twin.ID, ad->ID);
  EXPECT_EQ(twin.SHA256, ad->SHA256);
  EXPECT_EQ(twin.Type, "image");
  EXPECT_EQ(MediaFiles().size(), 2u);
}

TEST_F(MediaLibraryTest, UnsupportedTypesAreRefusedBeforeAnythingIsRead) {
  // Each of these is refused by the same check: case matters, and an empty type, a leading space
  // or a missing slash is unsupported.
  for (const char* type : {"application/pdf", "Image/png", "VIDEO/mp4", "", "text/plain",
                           "application/octet-stream", "imagepng", " image/png"}) {
    SCOPED_TRACE(type);
    Bytes body("data");
    auto ad = service_->SaveAd({}, "x", type, body);
    ASSERT_FALSE(ad.ok());
    EXPECT_TRUE(ad.error().Is(ErrUnsupportedMedia));
    EXPECT_EQ(ad.error().message(), "only image/* and video/* uploads are supported");
    // The refusal comes before the body is read.
    EXPECT_FALSE(body.read());
    ExpectNothingLeft();
  }
}

TEST_F(MediaLibraryTest, FailedUploadsLeaveNothingBehind) {
  {
    SCOPED_TRACE("empty");
    // An empty body is read and only then refused, and nothing is kept.
    Bytes body("");
    auto ad = service_->SaveAd({}, "x", "image/png", body);
    ASSERT_FALSE(ad.ok());
    EXPECT_EQ(ad.error().message(), "uploaded file is empty");
    ExpectNothingLeft();
  }
  {
    SCOPED_TRACE("the stream breaks off");
    // All 500000 bytes are handed out in 4096-byte pieces, then the error comes instead of the
    // end. Its message is returned unchanged.
    Bytes body(std::string(500000, 'x'), 4096, Error("unexpected EOF"));
    auto ad = service_->SaveAd({}, "x", "image/png", body);
    ASSERT_FALSE(ad.ok());
    EXPECT_EQ(ad.error().message(), "unexpected EOF");
    ExpectNothingLeft();
  }
  {
    SCOPED_TRACE("cancelled");
    std::stop_source stop;
    // The token is already stopped when SaveAd is called, so the call ends with a cancellation
    // error and leaves no file and no row.
    stop.request_stop();
    Bytes body("data");
    auto ad = service_->SaveAd(stop.get_token(), "x", "image/png", body);
    ASSERT_FALSE(ad.ok());
    EXPECT_TRUE(ad.error().IsCancelled());
    ExpectNothingLeft();
  }
  {
    SCOPED_TRACE("the media folder is gone");
    // With the folder gone, the call fails with the system's no-such-file code before the body is
    // read.
    fs::remove_all(media_);
    Bytes body("data");
    auto ad = service_->SaveAd({}, "x", "image/png", body);
    ASSERT_FALSE(ad.ok());
    EXPECT_TRUE(ad.error().Is(std::make_error_code(std::errc::no_such_file_or_directory)))
        << ad.error().message();
    EXPECT_FALSE(body.read());
    // The folder is recreated so that the next block has somewhere to write.
    fs::create_directory(media_);
  }
  {
    SCOPED_TRACE("the row cannot be written");
    // With the store closed, only the row write fails. The body has been read to its end, and no
    // file remains.
    ASSERT_TRUE(store_->Close().ok());
    Bytes body("data");
    auto ad = service_->SaveAd({}, "x", "image/png", body);
    ASSERT_FALSE(ad.ok());
    EXPECT_EQ(ad.error().message(), "sql: database is closed");
    EXPECT_TRUE(body.ended());
    EXPECT_TRUE(MediaFiles().empty());
  }
}

TEST_F(MediaLibraryTest, TheNameIsAskedForOnceTheBodyHasEnded) {
  // One-byte pieces mean three reads, then an ending read, before the name may be asked for.
  Bytes body("abc", 1);
  int asked = 0;
  // This overload takes the name as a callback. It is called once, after the body has ended, and
  // its result is both returned and stored.
  auto ad = service_->SaveAd(
      {},
      [&] {
        ++asked;
        EXPECT_TRUE(body.ended());
        return std::string("late name");
      },
      "image/gif", body);
  ASSERT_TRUE(ad.ok()) << ad.error().message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ad->Name, "late name");
  EXPECT_EQ((*store_->GetAd({}, ad->ID))->Name, "late name");
}

TEST_F(MediaLibraryTest, DeleteAdGoesRowFirstThenFile) {
  const store::Ad used = Save("used");
  const store::Ad free = Save("free");
  ASSERT_TRUE(store_->CreatePlaylist({}, "p", "p").ok());
  store::PlaylistItem item;
  item.ID = "i";
  item.AdID = used.ID;
  item.DurationMs = 1000;
  // This item references used, so deleting used must be refused.
  ASSERT_TRUE(store_->ReplacePlaylistItems({}, "p", {item}).ok());

  // In use: nothing goes, and the error is told apart even when wrapped.
  Status s = service_->DeleteAd({}, used.ID);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrAdInUse));
  // Wrapping the error keeps its ErrAdInUse identity.
  EXPECT_TRUE(s.error().Wrap("delete: ").Is(ErrAdInUse));
  EXPECT_FALSE(s.error().Is(ErrUnsupportedMedia));
  EXPECT_EQ(s.error().message(), "this ad is used by a playlist; remove it there first");
  // A refused delete leaves both the file and the row.
  EXPECT_TRUE(fs::exists(service_->MediaPath(used.ID)));
  EXPECT_TRUE(*store_->GetAdExists({}, used.ID));

  // Out of the playlist, it goes: row and file.
  ASSERT_TRUE(store_->ReplacePlaylistItems({}, "p", {}).ok());
  ASSERT_TRUE(service_->DeleteAd({}, used.ID).ok());
  EXPECT_FALSE(*store_->GetAdExists({}, used.ID));
  EXPECT_FALSE(fs::exists(service_->MediaPath(used.ID)));

  // A file that vanished: the row still goes, the removal error comes back.
  fs::remove(service_->MediaPath(free.ID));
  // The row goes before the file, so a file that is already missing still ends with no row. The
  // error names the path of the remove step.
  s = service_->DeleteAd({}, free.ID);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(s.error().message(),
            "remove " + service_->MediaPath(free.ID) + ": No such file or directory");
  EXPECT_FALSE(*store_->GetAdExists({}, free.ID));

  // An id without a row fails at the file step; a name that is no ad id
  // (an upload's temporary file) is never touched.
  EXPECT_FALSE(service_->DeleteAd({}, "0b7e2b9e-2c57-4f4e-9f0e-3c1f5e0d9a11").ok());
  testing::WriteFile(media_ + "/upload-abcdef", "in progress");
  // An upload's temporary name has no row. The call reports no-such-file, and the file is left
  // exactly as it was.
  s = service_->DeleteAd({}, "upload-abcdef");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(testing::ReadFile(media_ + "/upload-abcdef"), "in progress");
}

TEST_F(MediaLibraryTest, TimezoneFallsBackToUTC) {
  // Timezone gives UTC when the setting is unset or empty and when the read is cancelled.
  // Otherwise it gives the stored name.
  EXPECT_EQ(service_->Timezone({}), "UTC");
  ASSERT_TRUE(store_->Set({}, "host.timezone", "").ok());
  EXPECT_EQ(service_->Timezone({}), "UTC");
  ASSERT_TRUE(store_->Set({}, "host.timezone", "Asia/Karachi").ok());
  EXPECT_EQ(service_->Timezone({}), "Asia/Karachi");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(service_->Timezone(stop.get_token()), "UTC") << "a failed read";
}

}  // namespace
}  // namespace corvelle::content
