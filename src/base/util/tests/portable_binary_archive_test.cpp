#include "base/util/portable_binary_archive.hpp"

#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/util/chunked_stream.hpp"

// A record boost tracks wherever it is stored, so its preamble carries an object id.
struct Tracked {
  int value = 0;
  template <class Archive>
  void serialize(Archive& ar, unsigned /*version*/) {
    ar& value;
  }
};
BOOST_CLASS_TRACKING(Tracked, boost::serialization::track_always)

namespace {

// The flags the control-centre messages use: no header, no code conversion, no tracking.
constexpr unsigned kFlags = 11;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

template <class T>
std::string Written(const T& value, unsigned flags = kFlags) {
  std::ostringstream os;
  {
    portable_binary_oarchive oa(os, flags);
    oa << value;
  }
  return os.str();
}

template <class T>
T Read(const std::string& bytes, unsigned flags = kFlags) {
  std::istringstream is(bytes);
  portable_binary_iarchive ia(is, flags);
  T value{};
  ia >> value;
  return value;
}

struct IntegerCase {
  std::int64_t value;
  const char* hex;
};

TEST(PortableBinaryArchive, IntegersUseALengthByteAndOnlyTheNeededBytes) {
  const IntegerCase cases[] = {
      {0, "00"},
      {5, "01 05"},
      {255, "01 FF"},
      {256, "02 00 01"},
      {300, "02 2C 01"},
      {-1, "FF 01"},
      {-256, "FE 00 01"},
      {-300, "FE 2C 01"},
      {std::numeric_limits<std::int64_t>::max(), "08 FF FF FF FF FF FF FF 7F"},
      {std::numeric_limits<std::int64_t>::min(), "F8 00 00 00 00 00 00 00 80"},
  };
  for (const auto& c : cases) {
    const std::string bytes = Written(c.value);
    EXPECT_EQ(Hex(bytes), c.hex) << c.value;
    EXPECT_EQ(Read<std::int64_t>(bytes), c.value) << c.hex;
  }
  EXPECT_EQ(Hex(Written(0xFFFFFFFFu)), "04 FF FF FF FF");
  EXPECT_EQ(Read<std::uint32_t>(Bytes({4, 0xFF, 0xFF, 0xFF, 0xFF})), 0xFFFFFFFFu);
  EXPECT_EQ(Read<std::uint64_t>(Written(std::numeric_limits<std::uint64_t>::max())),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Read<std::int16_t>(Written(std::int16_t{-32768})), -32768);
}

TEST(PortableBinaryArchive, TextsBooleansAndCharacters) {
  EXPECT_EQ(Hex(Written(std::string("abc"))), "01 03 61 62 63");
  EXPECT_EQ(Hex(Written(std::string())), "00");
  EXPECT_EQ(Read<std::string>(Bytes({1, 3, 'a', 'b', 'c'})), "abc");
  EXPECT_EQ(Hex(Written(std::wstring(L"ab"))), "01 02 61 00 00 00 62 00 00 00");
  EXPECT_EQ(Read<std::wstring>(Written(std::wstring(L"\u00e9t\u00e9"))), L"\u00e9t\u00e9");
  // Booleans are integers (the peers read them with a width of one byte).
  EXPECT_EQ(Hex(Written(true)), "01 01");
  EXPECT_EQ(Hex(Written(false)), "00");
  EXPECT_TRUE(Read<bool>(Bytes({1, 1})));
  // Plain characters are raw bytes.
  EXPECT_EQ(Hex(Written('k')), "6B");
  EXPECT_EQ(Hex(Written(static_cast<unsigned char>(0xF0))), "F0");
  EXPECT_EQ(Read<unsigned char>(Bytes({0xF0})), 0xF0);
}

TEST(PortableBinaryArchive, FixedSizeFieldsAndTheBigEndianFlag) {
  std::ostringstream os;
  {
    portable_binary_oarchive oa(os, kFlags);
    oa.save_fixed_size(1);
  }
  EXPECT_EQ(Hex(os.str()), "01 00 00 00");
  std::ostringstream big;
  {
    portable_binary_oarchive oa(big, kFlags | endian_big);
    oa.save_fixed_size(1);
    oa << 300;
  }
  EXPECT_EQ(Hex(big.str()), "00 00 00 01 02 01 2C");

  std::istringstream is(Bytes({0x78, 0x56, 0x34, 0x12}));
  portable_binary_iarchive ia(is, kFlags);
  EXPECT_EQ(ia.m_flags, static_cast<unsigned>(endian_little));
  unsigned value = 0;
  ia.load_fixed_size(value);
  EXPECT_EQ(value, 0x12345678u);
}

template <class T>
void ExpectArchiveError(const std::string& bytes,
                        boost::archive::archive_exception::exception_code code) {
  try {
    Read<T>(bytes);
    ADD_FAILURE() << "no exception for " << Hex(bytes);
  } catch (const portable_binary_iarchive_exception& e) {
    ADD_FAILURE() << "integer-size error instead of code " << code << ": " << e.what();
  } catch (const boost::archive::archive_exception& e) {
    EXPECT_EQ(e.code, code) << Hex(bytes) << ": " << e.what();
  }
}

TEST(PortableBinaryArchive, RejectsIntegersWiderThanTheirDestination) {
  const std::string cases[] = {Bytes({3, 1, 2, 3}), Bytes({0xFD, 1, 2, 3}), Bytes({0x80})};
  for (const std::string& bytes : cases) {
    try {
      Read<std::int16_t>(bytes);
      ADD_FAILURE() << "accepted " << Hex(bytes);
    } catch (const portable_binary_iarchive_exception& e) {
      EXPECT_STREQ(e.what(), "integer cannot be represented");
      EXPECT_EQ(e.code, boost::archive::archive_exception::other_exception);
    }
  }
  EXPECT_THROW(Read<bool>(Bytes({2, 1, 0})), portable_binary_iarchive_exception);
  EXPECT_THROW(Read<std::int64_t>(Bytes({0x80})), portable_binary_iarchive_exception);
}

// A hostile archive is refused with an exception wherever its values reach one
// of boost's bookkeeping types (whose constructors assert their range) or a
// destination they do not fit.
TEST(PortableBinaryArchive, RefusesValuesOutsideTheirTypesRange) {
  using boost::archive::class_id_type;
  using boost::archive::object_id_type;
  using boost::archive::version_type;
  using boost::serialization::collection_size_type;
  using boost::serialization::item_version_type;
  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(portable_binary_iarchive&)> read;
  };
  auto reads = [](auto value) {
    return [value](portable_binary_iarchive& ia) mutable { ia >> value; };
  };
  const Case cases[] = {
      {"negative object id", Bytes({0xFF, 1}), reads(object_id_type())},
      {"object id above 32 bits", Bytes({5, 0, 0, 0, 0, 1}), reads(object_id_type())},
      {"class id above 16 bits", Bytes({2, 0, 0x80}), reads(class_id_type())},
      {"class id below the null tag", Bytes({0xFF, 2}), reads(class_id_type())},
      {"negative version", Bytes({0xFF, 1}), reads(version_type())},
      {"negative item version", Bytes({0xFF, 1}), reads(item_version_type())},
      {"negative text length", Bytes({0xFF, 1}), reads(std::string())},
      {"negative collection size", Bytes({0xFF, 1}), reads(collection_size_type())},
      {"collection larger than the data", Bytes({4, 0, 0, 0, 0x40, 1, 1}),
       reads(std::vector<std::uint32_t>())},
      {"int16 above its range", Bytes({2, 0xFF, 0xFF}), reads(std::int16_t())},
      {"int16 below its range", Bytes({0xFE, 0x01, 0x80}), reads(std::int16_t())},
      {"negative unsigned", Bytes({0xFF, 1}), reads(std::uint32_t())},
      // Tracking on, version 0, object id -1: a tracked record's preamble.
      {"tracked record with object id -1", Bytes({1, 1, 0, 0xFF, 1}), reads(Tracked())},
  };
  for (const Case& c : cases) {
    std::istringstream is(c.bytes);
    portable_binary_iarchive ia(is, kFlags);
    EXPECT_THROW(c.read(ia), boost::archive::archive_exception) << c.what;
  }
  // The limits themselves still read.
  EXPECT_EQ(Read<std::int16_t>(Bytes({0xFE, 0x00, 0x80})), -32768);
  EXPECT_EQ(Read<std::uint32_t>(Bytes({4, 0xFF, 0xFF, 0xFF, 0xFF})), 0xFFFFFFFFu);
  EXPECT_EQ(Read<std::uint64_t>(Written(std::numeric_limits<std::uint64_t>::max())),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(static_cast<int>(Read<class_id_type>(Bytes({2, 0xFF, 0x7F}))), 32767);
  EXPECT_EQ(static_cast<int>(Read<class_id_type>(Bytes({0xFF, 1}))), -1);
  EXPECT_EQ(static_cast<std::uint32_t>(Read<object_id_type>(Bytes({4, 0xFF, 0xFF, 0xFF, 0xFF}))),
            0xFFFFFFFFu);
  EXPECT_EQ(Read<std::vector<std::uint32_t>>(Written(std::vector<std::uint32_t>{7, 8})),
            (std::vector<std::uint32_t>{7, 8}));
  // A count as the very last bytes of the message backs no element at all.
  EXPECT_THROW(Read<std::vector<std::uint32_t>>(Bytes({5, 0, 0, 0, 0, 1})),
               boost::archive::archive_exception);
  // In a chunked buffer every appended chunk counts, not only the current one.
  const std::string bytes = Written(std::vector<std::uint32_t>(40, 7));
  for (const std::string& tail : {std::string(), std::string("\x05\x00\x00\x00\x00\x01", 6)}) {
    ChunkedIStreamBuffer chunks;
    const std::string all = tail.empty() ? bytes : tail;
    for (size_t at = 0; at < all.size(); at += 5) {
      chunks.bufferPushBack(all.data() + at, static_cast<unsigned short>(std::min<size_t>(5, all.size() - at)));
    }
    portable_binary_iarchive ia(chunks, kFlags);
    std::vector<std::uint32_t> values;
    if (tail.empty()) {
      ia >> values;
      EXPECT_EQ(values, std::vector<std::uint32_t>(40, 7));
    } else {
      EXPECT_THROW(ia >> values, boost::archive::archive_exception);
    }
  }
}

TEST(PortableBinaryArchive, ShortInputIsAStreamError) {
  using E = boost::archive::archive_exception;
  ExpectArchiveError<std::int32_t>(Bytes({2, 1}), E::input_stream_error);
  ExpectArchiveError<std::int32_t>("", E::input_stream_error);
  ExpectArchiveError<std::string>(Bytes({1, 5, 'a', 'b'}), E::input_stream_error);
  // A huge length with little data behind it fails on the data, not on memory.
  ExpectArchiveError<std::string>(Bytes({8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}),
                                  E::input_stream_error);
}

TEST(PortableBinaryArchive, ShortOutputIsAStreamError) {
  ChunkedOStreamBuffer full(4);
  full.data_offset = 4;  // takes no byte at all
  portable_binary_oarchive oa(full, kFlags);
  try {
    oa << 7;
    ADD_FAILURE() << "no exception";
  } catch (const boost::archive::archive_exception& e) {
    EXPECT_EQ(e.code, boost::archive::archive_exception::output_stream_error);
  }
}

TEST(PortableBinaryArchive, ClassNamesUpTo127Characters) {
  for (size_t length : {size_t{0}, size_t{127}, size_t{128}}) {
    const std::string name(length, 'n');
    std::ostringstream os;
    {
      portable_binary_oarchive oa(os, kFlags);
      oa << boost::archive::class_name_type(name.c_str());
    }
    EXPECT_EQ(os.str(), Written(name)) << "a class name is written as a text";
    std::istringstream is(os.str());
    portable_binary_iarchive ia(is, kFlags);
    char target[200] = "garbage";
    boost::archive::class_name_type read(target);
    if (length < 128) {
      ia >> read;
      EXPECT_EQ(std::string(target), name);
    } else {
      try {
        ia >> read;
        ADD_FAILURE() << "accepted a name of 128 characters";
      } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(e.code, boost::archive::archive_exception::invalid_class_name);
      }
    }
  }
}

TEST(PortableBinaryArchive, OptionalHeaderIsCheckedWhenRequested) {
  using E = boost::archive::archive_exception;
  const std::string signature = boost::archive::BOOST_ARCHIVE_SIGNATURE();
  auto header = [](const std::string& sig, int version) {
    std::string bytes = Bytes({1, static_cast<int>(sig.size())}) + sig;
    return bytes + Bytes({1, version});
  };
  auto open = [](const std::string& bytes) {
    std::istringstream is(bytes + Bytes({1, 9}));
    portable_binary_iarchive ia(is, 0);
    int value = 0;
    ia >> value;
    return value;
  };
  EXPECT_EQ(open(header(signature, 3)), 9);
  try {
    open(header("not-a-signature", 3));
    ADD_FAILURE();
  } catch (const E& e) {
    EXPECT_EQ(e.code, E::invalid_signature);
  }
  try {
    open(header(signature, 255));
    ADD_FAILURE();
  } catch (const E& e) {
    EXPECT_EQ(e.code, E::unsupported_version);
  }
  // The writer never writes a header.
  std::ostringstream os;
  { portable_binary_oarchive oa(os, 0); }
  EXPECT_EQ(os.str(), "");
}

struct Record {
  std::uint16_t id = 0;
  std::string name;
  std::vector<std::uint32_t> values;
  bool flag = false;
  char code = 0;
  template <class Archive>
  void serialize(Archive& ar, unsigned /*version*/) {
    ar& id& name& values& flag& code;
  }
};

}  // namespace

BOOST_CLASS_VERSION(Record, 2)

namespace {

TEST(PortableBinaryArchive, RecordsCarryTheirPreambleOnce) {
  Record first;
  first.id = 258;
  first.name = "ab";
  first.values = {1, 300};
  first.flag = true;
  first.code = 'Z';
  Record second;
  second.id = 7;

  std::ostringstream os;
  {
    portable_binary_oarchive oa(os, kFlags);
    oa << first << second;
  }
  // tracking 0, version 2 | id | name | count 2, item version 0, 1, 300 | flag | raw code
  EXPECT_EQ(Hex(os.str()),
            "00 01 02 02 02 01 01 02 61 62 01 02 00 01 01 02 2C 01 01 01 5A "
            "01 07 00 00 00 00 00");

  std::istringstream is(os.str());
  portable_binary_iarchive ia(is, kFlags);
  Record a, b;
  ia >> a >> b;
  EXPECT_EQ(a.id, 258);
  EXPECT_EQ(a.name, "ab");
  EXPECT_EQ(a.values, (std::vector<std::uint32_t>{1, 300}));
  EXPECT_TRUE(a.flag);
  EXPECT_EQ(a.code, 'Z');
  EXPECT_EQ(b.id, 7);
  EXPECT_TRUE(b.values.empty());
}

TEST(PortableBinaryArchive, PatchesAFixedSizeFieldInAChunkedStream) {
  ChunkedOStreamBuffer out(8);
  out.data_offset = 2;  // 6 payload bytes per chunk
  {
    portable_binary_oarchive oa(out, kFlags);
    const auto start = out.pubseekoff(0, std::ios_base::cur);
    oa.save_fixed_size(0);
    const std::string body = "0123456789";
    oa << body;
    const auto end = out.pubseekoff(0, std::ios_base::cur);
    ASSERT_EQ(out.pubseekpos(start), start);
    oa.save_fixed_size(static_cast<unsigned>(end - start));
    ASSERT_EQ(out.pubseekpos(end), end);
    oa << 5;
  }
  out.doneWrite();

  ChunkedIStreamBuffer in;
  std::string collected;
  for (unsigned i = 0; i < out.bufferCount(); ++i) {
    char* data;
    unsigned short length;
    out.bufferAt(i, data, length);
    in.bufferPushBack(data + out.data_offset, length);
    collected.append(data + out.data_offset, length);
  }
  EXPECT_EQ(Hex(collected.substr(0, 6)), "10 00 00 00 01 0A");
  portable_binary_iarchive ia(in, kFlags);
  unsigned size = 0;
  ia.load_fixed_size(size);
  EXPECT_EQ(size, 16u);
  std::string body;
  int tail = 0;
  ia >> body >> tail;
  EXPECT_EQ(body, "0123456789");
  EXPECT_EQ(tail, 5);
  EXPECT_TRUE(in.isAtEnd());
  out.clear(false);
}

}  // namespace
