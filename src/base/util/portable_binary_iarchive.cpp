#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>
#include <boost/serialization/throw_exception.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include "base/util/chunked_stream.hpp"
#include "base/util/portable_binary_archive.hpp"

namespace boost {
namespace archive {
template class detail::archive_serializer_map<portable_binary_iarchive>;
template class basic_binary_iprimitive<portable_binary_iarchive, char, std::char_traits<char>>;
}  // namespace archive
}  // namespace boost

namespace {
using boost::archive::archive_exception;

// Texts are read in steps of this many bytes, so a corrupt or hostile length
// cannot make the reader allocate more than the stream actually holds.
constexpr std::size_t kReadStep = 64 * 1024;
// Longest class name accepted, terminator included.
constexpr std::size_t kMaxClassName = 128;
// Longest text or collection: lengths are sizes, never negative.
constexpr std::intmax_t kMaxLength = std::numeric_limits<std::intmax_t>::max();
// The bytes still to be read when the stream buffer holds the whole message
// (a string buffer or a chunked buffer); -1 for any other buffer, whose
// figure may cover only what it has buffered so far.
std::streamsize BytesLeft(std::streambuf& sb) {
  if (dynamic_cast<std::stringbuf*>(&sb) == nullptr &&
      dynamic_cast<ChunkedIStreamBuffer*>(&sb) == nullptr) {
    return -1;
  }
  return std::max<std::streamsize>(sb.in_avail(), 0);
}

}  // namespace

portable_binary_iarchive::portable_binary_iarchive(std::istream& is, unsigned flags)
    : primitive_base_t(*is.rdbuf(), 0 != (flags & boost::archive::no_codecvt)),
      archive_base_t(flags),
      m_flags(0) {
  init(flags);
}

portable_binary_iarchive::portable_binary_iarchive(std::streambuf& sb, unsigned flags)
    : primitive_base_t(sb, 0 != (flags & boost::archive::no_codecvt)),
      archive_base_t(flags),
      m_flags(0) {
  init(flags);
}

void portable_binary_iarchive::init(unsigned flags) {
  if (0 == (flags & boost::archive::no_header)) {
    std::string signature;
    load(signature);
    if (signature != boost::archive::BOOST_ARCHIVE_SIGNATURE()) {
      boost::serialization::throw_exception(
          archive_exception(archive_exception::invalid_signature));
    }
    std::intmax_t version = 0;
    load_impl(version, static_cast<char>(sizeof(boost::archive::library_version_type)));
    const boost::archive::library_version_type input_version(static_cast<unsigned>(version));
    if (boost::archive::BOOST_ARCHIVE_VERSION() < input_version) {
      boost::serialization::throw_exception(
          archive_exception(archive_exception::unsupported_version));
    }
    set_library_version(input_version);
  }
  m_flags |= endian_little;
}

void portable_binary_iarchive::load_impl(std::intmax_t& value, char maxsize) {
  value = 0;
  signed char length = 0;
  load_binary(&length, 1);  // a short read throws input_stream_error
  if (length == 0) return;
  const int n = length < 0 ? -static_cast<int>(length) : static_cast<int>(length);
  if (n > maxsize || n > 8) {
    boost::serialization::throw_exception(portable_binary_iarchive_exception());
  }
  unsigned char bytes[8] = {};
  load_binary(bytes, static_cast<std::size_t>(n));
  if (m_flags & endian_big) std::reverse(bytes, bytes + n);
  std::uintmax_t magnitude = 0;
  for (int i = 0; i < n; ++i) magnitude |= static_cast<std::uintmax_t>(bytes[i]) << (8 * i);
  // Negation in unsigned arithmetic: the smallest 64-bit value reads back too.
  value = static_cast<std::intmax_t>(length < 0 ? 0 - magnitude : magnitude);
}

std::intmax_t portable_binary_iarchive::load_in_range(char maxsize, std::intmax_t lowest,
                                                     std::intmax_t highest) {
  std::intmax_t value;
  load_impl(value, maxsize);
  if (value < lowest || value > highest) {
    boost::serialization::throw_exception(portable_binary_iarchive_exception());
  }
  return value;
}

void portable_binary_iarchive::load(boost::serialization::collection_size_type& t) {
  const std::intmax_t value =
      load_in_range(static_cast<char>(sizeof(std::size_t)), 0, kMaxLength);
  // boost reserves room for the whole collection before reading an element.
  // Every element takes at least one byte in this format, so a count larger
  // than the bytes the stream still holds cannot be met, and refusing it keeps
  // a hostile count from allocating what the data never backs.
  const std::streamsize available = BytesLeft(this->m_sb);
  if (available >= 0 && value > available) {
    boost::serialization::throw_exception(
        archive_exception(archive_exception::input_stream_error));
  }
  t = boost::serialization::collection_size_type(static_cast<std::size_t>(value));
}

void portable_binary_iarchive::load_fixed_size(unsigned int& value) {
  unsigned char bytes[4];
  load_binary(bytes, 4);
  if (m_flags & endian_big) std::reverse(bytes, bytes + 4);
  value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<unsigned int>(bytes[i]) << (8 * i);
}

void portable_binary_iarchive::load(bool& t) {
  std::intmax_t value;
  load_impl(value, 1);
  t = value != 0;
}

void portable_binary_iarchive::load(boost::archive::tracking_type& t) {
  std::intmax_t value;
  load_impl(value, 1);
  t = boost::archive::tracking_type(value != 0);
}

void portable_binary_iarchive::load(boost::archive::class_id_type& t) {
  // -1 is the null-pointer tag; boost's class ids are 16-bit and asserts on
  // anything larger, and a smaller negative id indexes nothing.
  const std::intmax_t value =
      load_in_range(static_cast<char>(sizeof(t)), -1, std::numeric_limits<std::int16_t>::max());
  t = boost::archive::class_id_type(static_cast<int>(value));
}

void portable_binary_iarchive::load(boost::archive::class_id_reference_type& t) {
  boost::archive::class_id_type id;
  load(id);
  t = boost::archive::class_id_reference_type(id);
}

void portable_binary_iarchive::load(boost::archive::object_id_type& t) {
  // boost asserts that an object id fits its 32-bit type.
  const std::intmax_t value =
      load_in_range(static_cast<char>(sizeof(t)), 0, std::numeric_limits<std::uint32_t>::max());
  t = boost::archive::object_id_type(static_cast<std::size_t>(value));
}

void portable_binary_iarchive::load(boost::archive::object_reference_type& t) {
  boost::archive::object_id_type id;
  load(id);
  t = boost::archive::object_reference_type(id);
}

void portable_binary_iarchive::load(boost::archive::version_type& t) {
  const std::intmax_t value =
      load_in_range(static_cast<char>(sizeof(t)), 0, std::numeric_limits<unsigned int>::max());
  t = boost::archive::version_type(static_cast<unsigned int>(value));
}

void portable_binary_iarchive::load(boost::serialization::item_version_type& t) {
  const std::intmax_t value =
      load_in_range(static_cast<char>(sizeof(t)), 0, std::numeric_limits<unsigned int>::max());
  t = boost::serialization::item_version_type(static_cast<unsigned int>(value));
}

void portable_binary_iarchive::load(std::string& t) {
  const std::size_t length = static_cast<std::size_t>(
      load_in_range(static_cast<char>(sizeof(std::size_t)), 0, kMaxLength));
  t.clear();
  while (t.size() < length) {
    const std::size_t old = t.size();
    const std::size_t step = std::min(kReadStep, length - old);
    t.resize(old + step);
    load_binary(&t[old], step);
  }
}

void portable_binary_iarchive::load(std::wstring& t) {
  const std::size_t length = static_cast<std::size_t>(
      load_in_range(static_cast<char>(sizeof(std::size_t)), 0, kMaxLength));
  t.clear();
  const std::size_t step_chars = kReadStep / sizeof(wchar_t);
  while (t.size() < length) {
    const std::size_t old = t.size();
    const std::size_t step = std::min(step_chars, length - old);
    t.resize(old + step);
    load_binary(&t[old], step * sizeof(wchar_t));
  }
}

void portable_binary_iarchive::load_override(boost::archive::class_name_type& t) {
  std::string name;
  load(name);
  if (name.size() > kMaxClassName - 1) {
    boost::serialization::throw_exception(archive_exception(archive_exception::invalid_class_name));
  }
  std::memcpy(t.t, name.data(), name.size());
  t.t[name.size()] = '\0';
}
