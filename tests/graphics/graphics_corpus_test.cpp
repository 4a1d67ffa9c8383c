// Replays the fuzz corpora of the picture decoders (seeds and everything the
// fuzzers kept, crashes included) through the fuzz targets' own entry
// functions: none may crash, hang or leak.
#include <gtest/gtest.h>

#include <QDir>
#include <string>

#include "graphics_test_util.h"

int FuzzJpegHeader(const uint8_t* data, size_t size);
int FuzzBmp(const uint8_t* data, size_t size);
int FuzzIco(const uint8_t* data, size_t size);

namespace {

int Replay(const char* folder, int (*fn)(const uint8_t*, size_t)) {
  QDir dir(QString(PT_SOURCE_DIR) + "/tests/fuzz/corpus/" + folder);
  int n = 0;
  for (const QString& name : dir.entryList(QDir::Files)) {
    SCOPED_TRACE(name.toStdString());
    std::string bytes = gt::ReadAll(dir.filePath(name).toStdString());
    fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  return n;
}

TEST(FuzzCorpus, JpegCorpusReplays) { EXPECT_GT(Replay("jpeg", FuzzJpegHeader), 0); }
TEST(FuzzCorpus, BmpCorpusReplays) { EXPECT_GT(Replay("bmp", FuzzBmp), 0); }
TEST(FuzzCorpus, IcoCorpusReplays) { EXPECT_GT(Replay("ico", FuzzIco), 0); }

}  // namespace
