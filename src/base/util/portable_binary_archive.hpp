// A pair of boost.serialization archives whose byte format does not depend on
// the size or byte order of the machine's integers. Every integer is a length
// byte followed by only as many little-endian bytes as its magnitude needs:
// 0 is 00; any other value is n (or -n for a negative value, as a signed byte)
// followed by the n low-order bytes of its magnitude. Fixed-size fields are 4
// bytes and can be overwritten in place after the rest of a message is written.
// The archives write and expect no header: use them with boost's no-header flag.
// Messages hold no pointers: when reading the members of an object that boost
// created for a pointer fails, boost does not free the object.
#pragma once

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/basic_binary_iprimitive.hpp>
#include <boost/archive/basic_binary_oprimitive.hpp>
#include <boost/archive/detail/common_iarchive.hpp>
#include <boost/archive/detail/common_oarchive.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>

enum portable_binary_archive_flags : unsigned {
  endian_big = 0x4000,     // integers and fixed-size fields are byte-reversed
  endian_little = 0x8000,  // set by the reader's init; no effect on this platform
};

class portable_binary_iarchive_exception : public boost::archive::archive_exception {
 public:
  enum exception_code { incompatible_integer_size = 0 };
  explicit portable_binary_iarchive_exception(exception_code code = incompatible_integer_size)
      : boost::archive::archive_exception(boost::archive::archive_exception::other_exception),
        m_exception_code(code) {}
  const char* what() const noexcept override;

  exception_code m_exception_code;
};

class portable_binary_oarchive
    : public boost::archive::basic_binary_oprimitive<portable_binary_oarchive, char,
                                                     std::char_traits<char>>,
      public boost::archive::detail::common_oarchive<portable_binary_oarchive> {
  using primitive_base_t = boost::archive::basic_binary_oprimitive<portable_binary_oarchive, char,
                                                                   std::char_traits<char>>;
  using archive_base_t = boost::archive::detail::common_oarchive<portable_binary_oarchive>;

 public:
  portable_binary_oarchive(std::ostream& os, unsigned flags = 0);
  portable_binary_oarchive(std::streambuf& sb, unsigned flags);

  // Writes nothing, whatever the flags: the archive has no header.
  void init(unsigned flags);

  void save_impl(std::intmax_t value, char size);
  void save_fixed_size(unsigned int value);

  // Integral values (bool and boost's bookkeeping types included) use the
  // integer format; plain characters are single raw bytes.
  template <class T>
  void save(const T& t) {
    save_impl(t, static_cast<char>(sizeof(T)));
  }
  void save(const std::string& t) { primitive_base_t::save(t); }
  void save(const std::wstring& t) { primitive_base_t::save(t); }
  void save(const float& t) { primitive_base_t::save(t); }
  void save(const double& t) { primitive_base_t::save(t); }
  void save(const char& t) { primitive_base_t::save(t); }
  void save(const unsigned char& t) { primitive_base_t::save(t); }

  template <class T>
  void save_override(T& t) {
    archive_base_t::save_override(t);
  }
  void save_override(const boost::archive::class_name_type& t);
  void save_override(const boost::archive::class_id_optional_type&) {}  // not written

  unsigned int m_flags;
};

class portable_binary_iarchive
    : public boost::archive::basic_binary_iprimitive<portable_binary_iarchive, char,
                                                     std::char_traits<char>>,
      public boost::archive::detail::common_iarchive<portable_binary_iarchive> {
  using primitive_base_t = boost::archive::basic_binary_iprimitive<portable_binary_iarchive, char,
                                                                   std::char_traits<char>>;
  using archive_base_t = boost::archive::detail::common_iarchive<portable_binary_iarchive>;

 public:
  portable_binary_iarchive(std::istream& is, unsigned flags = 0);
  portable_binary_iarchive(std::streambuf& sb, unsigned flags);

  // Without boost's no-header flag, reads and checks boost's archive signature
  // and library version; then sets endian_little.
  void init(unsigned flags);

  // Reads one integer of at most maxsize bytes.
  void load_impl(std::intmax_t& value, char maxsize);
  void load_fixed_size(unsigned int& value);

  // Reads one integer and refuses, as an integer that cannot be represented,
  // a value outside [lowest, highest].
  std::intmax_t load_in_range(char maxsize, std::intmax_t lowest, std::intmax_t highest);

  // An integer must fit its destination. Unsigned 64-bit values above the
  // signed range are written as negative numbers, so they take any value.
  template <class T>
  void load(T& t) {
    if constexpr (std::is_integral<T>::value && std::is_signed<T>::value) {
      t = static_cast<T>(load_in_range(static_cast<char>(sizeof(T)),
                                       std::numeric_limits<T>::min(),
                                       std::numeric_limits<T>::max()));
    } else if constexpr (std::is_integral<T>::value && sizeof(T) < sizeof(std::intmax_t)) {
      t = static_cast<T>(load_in_range(static_cast<char>(sizeof(T)), 0,
                                       static_cast<std::intmax_t>(std::numeric_limits<T>::max())));
    } else {
      std::intmax_t value;
      load_impl(value, static_cast<char>(sizeof(T)));
      t = T(value);
    }
  }
  void load(bool& t);
  void load(boost::archive::class_id_type& t);
  void load(boost::archive::class_id_reference_type& t);
  void load(boost::archive::object_id_type& t);
  void load(boost::archive::object_reference_type& t);
  void load(boost::archive::version_type& t);
  void load(boost::archive::tracking_type& t);
  void load(boost::serialization::item_version_type& t);
  void load(boost::serialization::collection_size_type& t);
  void load(std::string& t);
  void load(std::wstring& t);
  void load(float& t) { primitive_base_t::load(t); }
  void load(double& t) { primitive_base_t::load(t); }
  void load(char& t) { primitive_base_t::load(t); }
  void load(unsigned char& t) { primitive_base_t::load(t); }

  template <class T>
  void load_override(T& t) {
    archive_base_t::load_override(t);
  }
  void load_override(boost::archive::class_name_type& t);
  void load_override(boost::archive::class_id_optional_type&) {}  // not written

  unsigned int m_flags;
};

BOOST_SERIALIZATION_REGISTER_ARCHIVE(portable_binary_oarchive)
BOOST_SERIALIZATION_REGISTER_ARCHIVE(portable_binary_iarchive)
