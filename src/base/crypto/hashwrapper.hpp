// Hash wrappers: hexadecimal digests of texts and files through MD5 or SHA-1.
// A wrapper object is used by one thread at a time.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "base/crypto/md5.hpp"
#include "base/crypto/sha1.hpp"

namespace crypto {

// Thrown by the wrappers: an error number and a message.
// Numbers: 1 = a file could not be read.
class hlException : public std::exception {
 public:
  hlException(int number, std::string message) : number_(number), message_(std::move(message)) {}
  int error_number() const noexcept { return number_; }
  const std::string& error_message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int number_;
  std::string message_;
};

class hashwrapper {
 public:
  // Finishes the digest and returns its text form.
  virtual std::string hashIt() = 0;
  // The text form of the digest bytes.
  virtual std::string convToString(const unsigned char* data) = 0;
  virtual void updateContext(const unsigned char* data, unsigned int len) = 0;
  virtual void resetContext() = 0;
  virtual ~hashwrapper() = default;

  // Digest of the bytes of a text.
  virtual std::string getHashFromString(const std::string& text);
  // Digest of a wide text as UTF-16LE: each wide unit contributes its low 16
  // bits, low byte first (two bytes per unit).
  virtual std::string getHashFromString(const std::wstring& text);
  // Digest of a file's bytes. Throws hlException 1 when the file cannot be
  // opened for reading.
  virtual std::string getHashFromFile(const std::string& path);
};

// MD5; text form: 32 lower-case hexadecimal digits, two per byte.
class md5wrapper : public hashwrapper {
 public:
  md5wrapper();
  ~md5wrapper() override;
  std::string hashIt() override;
  std::string convToString(const unsigned char* data) override;
  void updateContext(const unsigned char* data, unsigned int len) override;
  void resetContext() override;

 private:
  std::unique_ptr<MD5> md5_;
  MD5_CTX ctx_;
};

// SHA-1; text form: each of the 20 digest bytes in lower-case hexadecimal
// without a leading zero (the byte 05 gives "5"), 20 to 40 digits in all.
// The relay service's checksums are compared in this form.
class sha1wrapper : public hashwrapper {
 public:
  sha1wrapper();
  ~sha1wrapper() override;
  std::string hashIt() override;
  std::string convToString(const unsigned char* data) override;
  void updateContext(const unsigned char* data, unsigned int len) override;
  void resetContext() override;

 private:
  std::unique_ptr<SHA1> sha1_;
  SHA1_CTX ctx_;
};

}  // namespace crypto
