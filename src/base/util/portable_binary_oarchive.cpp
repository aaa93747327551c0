#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>

#include <algorithm>

#include "base/util/portable_binary_archive.hpp"

namespace boost {
namespace archive {
template class detail::archive_serializer_map<portable_binary_oarchive>;
template class basic_binary_oprimitive<portable_binary_oarchive, char, std::char_traits<char>>;
}  // namespace archive
}  // namespace boost

const char* portable_binary_iarchive_exception::what() const noexcept {
  if (m_exception_code == incompatible_integer_size) return "integer cannot be represented";
  return boost::archive::archive_exception::what();
}

portable_binary_oarchive::portable_binary_oarchive(std::ostream& os, unsigned flags)
    : primitive_base_t(*os.rdbuf(), 0 != (flags & boost::archive::no_codecvt)),
      archive_base_t(flags),
      m_flags(flags & (endian_big | endian_little)) {
  init(flags);
}

portable_binary_oarchive::portable_binary_oarchive(std::streambuf& sb, unsigned flags)
    : primitive_base_t(sb, 0 != (flags & boost::archive::no_codecvt)),
      archive_base_t(flags),
      m_flags(flags & (endian_big | endian_little)) {
  init(flags);
}

void portable_binary_oarchive::init(unsigned) {}

void portable_binary_oarchive::save_impl(std::intmax_t value, char) {
  unsigned char bytes[9];
  if (value == 0) {
    bytes[0] = 0;
    save_binary(bytes, 1);
    return;
  }
  const bool negative = value < 0;
  // The magnitude in unsigned arithmetic, so the smallest value has one too.
  std::uintmax_t magnitude =
      negative ? 0 - static_cast<std::uintmax_t>(value) : static_cast<std::uintmax_t>(value);
  int n = 0;
  while (magnitude != 0) {
    bytes[1 + n++] = static_cast<unsigned char>(magnitude & 0xFF);
    magnitude >>= 8;
  }
  bytes[0] = static_cast<unsigned char>(negative ? 0x100 - n : n);
  if (m_flags & endian_big) std::reverse(bytes + 1, bytes + 1 + n);
  save_binary(bytes, static_cast<std::size_t>(1 + n));
}

void portable_binary_oarchive::save_fixed_size(unsigned int value) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  if (m_flags & endian_big) std::reverse(bytes, bytes + 4);
  save_binary(bytes, 4);
}

void portable_binary_oarchive::save_override(const boost::archive::class_name_type& t) {
  const std::string name(t);
  save(name);
}
