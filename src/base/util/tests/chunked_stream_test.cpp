#include "base/util/chunked_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A writer whose chunks come from its own pool: every chunk is pre-filled with
// '#', and every allocation and release is counted.
class PoolBuffer : public ChunkedOStreamBuffer {
 public:
  explicit PoolBuffer(unsigned short size, unsigned short offset = 0) : ChunkedOStreamBuffer(size) {
    data_offset = offset;
  }
  ~PoolBuffer() override { clear(false); }

  std::set<char*> live;
  int freed = 0;

  // The payload bytes of chunk i, by its recorded length.
  std::string payload(unsigned i) {
    char* data;
    unsigned short length;
    bufferAt(i, data, length);
    return std::string(data + data_offset, length);
  }
  std::string head(unsigned i) {
    char* data;
    unsigned short length;
    bufferAt(i, data, length);
    return std::string(data, data_offset);
  }

 protected:
  char* doAllocateBuffer() override {
    char* chunk = new char[chunkSize()];
    std::memset(chunk, '#', chunkSize());
    live.insert(chunk);
    return chunk;
  }
  void doFreeBuffer(char* chunk) override {
    EXPECT_EQ(live.erase(chunk), 1u) << "freed a chunk that is not ours";
    ++freed;
    delete[] chunk;
  }
};

class ChunkedWriter : public ::testing::TestWithParam<bool> {
 protected:
  // Writes through xsputn (one call) or through overflow (byte by byte).
  void Write(const std::string& text) {
    if (GetParam()) {
      ASSERT_EQ(buffer.sputn(text.data(), static_cast<std::streamsize>(text.size())),
                static_cast<std::streamsize>(text.size()));
    } else {
      for (char c : text) ASSERT_EQ(buffer.sputc(c), c);
    }
  }
  PoolBuffer buffer{8, 4};  // capacity 4 payload bytes per chunk
};

TEST_P(ChunkedWriter, FillsChunksBehindTheReservedHead) {
  Write("abcdefghij");
  buffer.doneWrite();
  ASSERT_EQ(buffer.bufferCount(), 3u);
  EXPECT_EQ(buffer.totalLength(), 10u);
  EXPECT_EQ(buffer.payload(0), "abcd");
  EXPECT_EQ(buffer.payload(1), "efgh");
  EXPECT_EQ(buffer.payload(2), "ij");
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(buffer.head(i), "####") << i;
}

TEST_P(ChunkedWriter, SeeksWithinTheWrittenBytesAndOverwritesInPlace) {
  Write("abcdefghij");
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur), 10);
  EXPECT_EQ(buffer.pubseekpos(11), -1);
  EXPECT_EQ(buffer.pubseekoff(1, std::ios_base::end), -1);
  EXPECT_EQ(buffer.pubseekoff(-11, std::ios_base::cur), -1);
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur), 10) << "a failed seek moves nothing";
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::end), 10);

  EXPECT_EQ(buffer.pubseekpos(5), 5);
  Write("X");
  EXPECT_EQ(buffer.totalLength(), 11u) << "every write counts, overwrites too";
  EXPECT_EQ(buffer.pubseekpos(10), 10);
  Write("k");
  buffer.doneWrite();
  EXPECT_EQ(buffer.payload(0), "abcd");
  EXPECT_EQ(buffer.payload(1), "eXgh");
  EXPECT_EQ(buffer.payload(2), "ijk") << "bytes added behind a recorded length count";
  // Overwriting the start of a chunk does not shorten its recorded length.
  EXPECT_EQ(buffer.pubseekpos(0), 0);
  Write("A");
  buffer.doneWrite();
  EXPECT_EQ(buffer.payload(0), "Abcd");
}

TEST_P(ChunkedWriter, SeekToTheEndOfAFullLastChunkStartsANewChunk) {
  Write("abcdefgh");
  EXPECT_EQ(buffer.bufferCount(), 2u);
  EXPECT_EQ(buffer.pubseekpos(2), 2);
  EXPECT_EQ(buffer.pubseekpos(8), 8);
  Write("i");
  buffer.doneWrite();
  ASSERT_EQ(buffer.bufferCount(), 3u);
  EXPECT_EQ(buffer.totalLength(), 9u);
  EXPECT_EQ(buffer.payload(1), "efgh");
  EXPECT_EQ(buffer.payload(2), "i");
}

TEST_P(ChunkedWriter, ClearKeepingTheLastChunkContinuesBehindItsContent) {
  Write("abcdef");
  buffer.clear(true);
  EXPECT_EQ(buffer.freed, 1);
  ASSERT_EQ(buffer.bufferCount(), 1u);
  EXPECT_EQ(buffer.totalLength(), 2u);
  Write("g");
  buffer.doneWrite();
  EXPECT_EQ(buffer.payload(0), "efg");

  buffer.clear(false);
  EXPECT_EQ(buffer.freed, 2);
  EXPECT_EQ(buffer.bufferCount(), 0u);
  EXPECT_EQ(buffer.totalLength(), 0u);
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur), 0);
  Write("xy");
  buffer.doneWrite();
  EXPECT_EQ(buffer.payload(0), "xy");
}

INSTANTIATE_TEST_SUITE_P(BulkAndByteWise, ChunkedWriter, ::testing::Bool());

TEST(ChunkedOStreamBuffer, ReleasedAndErasedChunksLeaveEmptyEntries) {
  PoolBuffer buffer(4);
  std::ostream os(&buffer);
  os << "abcdefghij";
  buffer.doneWrite();
  char* data;
  unsigned short length;
  buffer.bufferRelease(0, data, length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::string(data, 4), "abcd");
  buffer.bufferAt(0, data, length);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0);
  buffer.bufferErase(1);
  EXPECT_EQ(buffer.freed, 1);
  buffer.bufferAt(1, data, length);
  EXPECT_EQ(data, nullptr);
  buffer.bufferAt(7, data, length);  // out of range: nothing
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(buffer.pubseekpos(5), -1) << "that chunk has been handed out";
  EXPECT_EQ(buffer.bufferCount(), 3u);
  buffer.clear(false);  // skips the emptied entries
  EXPECT_EQ(buffer.freed, 2);
  // The released chunk now belongs to the test.
  char* released = *buffer.live.begin();
  buffer.live.clear();
  delete[] released;
}

TEST(ChunkedOStreamBuffer, PlainBufferFreesItsChunksAndNoHeadLeavesNoRoom) {
  {
    ChunkedOStreamBuffer buffer(16);
    std::ostream os(&buffer);
    os << std::string(100, 'z');  // the leak checker watches the chunks
    EXPECT_EQ(buffer.totalLength(), 100u);
  }
  ChunkedOStreamBuffer full(4);
  full.data_offset = 4;  // no payload room at all: writing fails instead of looping
  std::ostream os(&full);
  os << "abc";
  EXPECT_TRUE(os.bad());
  EXPECT_EQ(full.bufferCount(), 0u);
}

TEST(ChunkedOStream, WrapsItsOwnBuffer) {
  ChunkedOStream<PoolBuffer> os(6, 2);
  os << "hello" << 42;
  EXPECT_EQ(os.tellp(), 7);
  os.rdbuf()->doneWrite();
  EXPECT_EQ(os.buffer().payload(0), "hell");
  EXPECT_EQ(os.buffer().payload(1), "o42");
}

// ---------------------------------------------------------------- reader

TEST(ChunkedIStreamBuffer, ReadsAcrossChunksAndSkipsEmptyOnes) {
  ChunkedIStreamBuffer buffer;
  EXPECT_TRUE(buffer.isAtEnd());
  EXPECT_EQ(buffer.bufferPushBack("abc", 3), 3u);
  EXPECT_EQ(buffer.bufferPushBack("", 0), 3u);
  EXPECT_EQ(buffer.bufferPushBack("de", 2), 5u);
  EXPECT_FALSE(buffer.isAtEnd());
  EXPECT_EQ(buffer.in_avail(), 5) << "the unread bytes of every chunk";
  char out[10] = {};
  EXPECT_EQ(buffer.sgetn(out, 2), 2);
  EXPECT_EQ(buffer.in_avail(), 3);
  EXPECT_EQ(buffer.sgetn(out + 2, 8), 3);
  EXPECT_EQ(std::string(out, 5), "abcde");
  EXPECT_TRUE(buffer.isAtEnd());
  EXPECT_EQ(buffer.in_avail(), -1);
  EXPECT_EQ(buffer.sgetc(), std::char_traits<char>::eof());
  EXPECT_EQ(buffer.sbumpc(), std::char_traits<char>::eof());

  // A chunk appended after the end was reached is read next.
  buffer.bufferPushBack("f", 1);
  EXPECT_FALSE(buffer.isAtEnd());
  EXPECT_EQ(buffer.in_avail(), 1);
  EXPECT_EQ(buffer.sbumpc(), 'f');
  EXPECT_TRUE(buffer.isAtEnd());
}

TEST(ChunkedIStreamBuffer, PeekDoesNotAdvanceAndBytesAreUnsigned) {
  ChunkedIStreamBuffer buffer;
  const char bytes[] = {'\xff', 'x'};
  buffer.bufferPushBack(bytes, 2);
  EXPECT_EQ(buffer.sgetc(), 0xff);
  EXPECT_EQ(buffer.sbumpc(), 0xff);
  EXPECT_EQ(buffer.sbumpc(), 'x');
}

TEST(ChunkedIStreamBuffer, ReplaceBackKeepsTheReadOffset) {
  ChunkedIStreamBuffer buffer;
  std::string first = "ab", second = "cde", replacement = "CDE";
  buffer.bufferPushBack(first.data(), 2);
  buffer.bufferPushBack(second.data(), 3);
  char out[3];
  ASSERT_EQ(buffer.sgetn(out, 3), 3);  // in the last chunk at offset 1
  second = "zzz";                      // the old data goes away
  buffer.bufferReplaceBack(replacement.data());
  EXPECT_EQ(buffer.sbumpc(), 'D');
  EXPECT_EQ(buffer.sbumpc(), 'E');
  const char* data;
  unsigned short length;
  buffer.bufferAt(1, data, length);
  EXPECT_EQ(data, replacement.data());
  EXPECT_EQ(length, 3);
  buffer.bufferRelease(1, data, length);
  buffer.bufferAt(1, data, length);
  EXPECT_EQ(data, nullptr);
}

TEST(ChunkedIStreamBuffer, ClearForgetsChunks) {
  ChunkedIStreamBuffer buffer;
  buffer.bufferPushBack("abc", 3);
  buffer.bufferPushBack("def", 3);
  EXPECT_EQ(buffer.sbumpc(), 'a');
  buffer.clear(true);  // keeps "def"; the reader was not in it, so it starts there
  EXPECT_EQ(buffer.bufferCount(), 1u);
  EXPECT_EQ(buffer.totalLength(), 3u);
  EXPECT_EQ(buffer.sbumpc(), 'd');
  buffer.clear(true);  // the reader is in the last chunk: it stays where it is
  EXPECT_EQ(buffer.sbumpc(), 'e');

  buffer.clear(false);
  EXPECT_EQ(buffer.bufferCount(), 0u);
  EXPECT_EQ(buffer.totalLength(), 0u);
  EXPECT_EQ(buffer.sbumpc(), std::char_traits<char>::eof());
  buffer.bufferPushBack("xy", 2);
  buffer.bufferPushBack("z", 1);
  std::string all(3, '\0');
  EXPECT_EQ(buffer.sgetn(&all[0], 3), 3);
  EXPECT_EQ(all, "xyz");
}

TEST(ChunkedIStream, ReadsFormattedValuesAcrossChunks) {
  ChunkedIStream<ChunkedIStreamBuffer> is;
  is.buffer().bufferPushBack("12", 2);
  is.buffer().bufferPushBack("34 w", 4);
  is.buffer().bufferPushBack("ord", 3);
  int number = 0;
  std::string word;
  is >> number >> word;
  EXPECT_EQ(number, 1234);
  EXPECT_EQ(word, "word");
  EXPECT_TRUE(is.rdbuf()->isAtEnd());
}

}  // namespace
