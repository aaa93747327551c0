// The portable binary archive reader on hostile bytes: one message with every
// kind of member the archive carries (integers of each size, booleans,
// characters, floating point, texts, collections, a versioned record and a
// tracked record), read with each set of archive flags, then written again
// and read back. Messages hold no pointers (see portable_binary_archive.hpp).
//
// Input: a flag selector byte, then the archive bytes.
#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/util/chunked_stream.hpp"
#include "base/util/portable_binary_archive.hpp"
#include "input_reader.hpp"

struct Versioned {
  std::uint16_t id = 0;
  std::string name;
  template <class Archive>
  void serialize(Archive& ar, unsigned version) {
    ar& id;
    if (version >= 2) ar& name;
  }
};
BOOST_CLASS_VERSION(Versioned, 2)

struct Tracked {
  std::int32_t value = 0;
  template <class Archive>
  void serialize(Archive& ar, unsigned) {
    ar& value;
  }
};
BOOST_CLASS_TRACKING(Tracked, boost::serialization::track_always)

struct Message {
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  char c = 0;
  unsigned char uc = 0;
  float f = 0;
  double d = 0;
  std::string text;
  std::wstring wide;
  std::vector<std::uint32_t> numbers;
  std::vector<std::string> texts;
  std::map<int, std::string> table;
  Versioned versioned;
  std::vector<Versioned> records;
  Tracked tracked;
  std::vector<std::int16_t> shorts;
  template <class Archive>
  void serialize(Archive& ar, unsigned) {
    ar& i8& u16& i32& u32& i64& u64& flag& c& uc& f& d& text& wide& numbers& texts& table;
    ar& versioned& records& tracked& shorts;
  }
};

namespace {

// The archive flags: no header / no code conversion / no tracking in the
// combinations the messages use. The reader takes its byte order from no
// flag (it always reads little-endian), so the big-endian bit is not tried.
const unsigned kFlags[] = {11, 3, 9, 1, 0};

template <class Stream>
bool ReadMessage(Stream& stream, unsigned flags, Message* message) {
  try {
    portable_binary_iarchive ia(stream, flags);
    ia >> *message;
    return true;
  } catch (const boost::archive::archive_exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  const uint8_t selector = in.U8();
  const unsigned flags = kFlags[(selector & 0x7F) % (sizeof(kFlags) / sizeof(kFlags[0]))];
  const std::string bytes = in.Rest();

  Message message;
  bool ok;
  if (selector & 0x80) {
    // Through the chunked reader, in chunks of up to 7 bytes.
    ChunkedIStreamBuffer chunks;
    for (size_t at = 0; at < bytes.size(); at += 7) {
      chunks.bufferPushBack(bytes.data() + at,
                            static_cast<unsigned short>(std::min<size_t>(7, bytes.size() - at)));
    }
    ok = ReadMessage(chunks, flags, &message);
  } else {
    std::istringstream stream(bytes);
    ok = ReadMessage(stream, flags, &message);
  }
  if (!ok) return 0;

  // What was read is written again and reads back.
  std::ostringstream out;
  {
    portable_binary_oarchive oa(out, flags | 1u);  // the writer never writes a header
    oa << message;
  }
  std::istringstream again(out.str());
  Message copy;
  if (!ReadMessage(again, (flags | 1u), &copy)) std::abort();
  if (copy.text != message.text || copy.wide != message.wide || copy.numbers != message.numbers ||
      copy.texts != message.texts || copy.table != message.table || copy.u64 != message.u64 ||
      copy.i8 != message.i8 || copy.versioned.name != message.versioned.name ||
      copy.shorts != message.shorts) {
    std::abort();
  }
  return 0;
}
