// A program's arguments and environment, built before a fork. A test
// process has threads, so between fork and exec the child may make
// async-signal-safe calls only: an allocation, setenv or string building
// there can hang on a lock another thread held at the fork.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace testpeers {

class PreparedExec {
 public:
  // argv[0] is the program (looked up in PATH when it has no '/'). The
  // child gets this process's environment changed by env: an entry
  // "NAME=value" sets NAME, an entry "NAME" removes it.
  explicit PreparedExec(std::vector<std::string> argv, const std::vector<std::string>& env = {})
      : args_(std::move(argv)), sets_(env) {
    for (std::string& a : args_) argv_.push_back(&a[0]);
    argv_.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) {
      bool changed = false;
      for (const std::string& x : sets_) changed = changed || SameName(x, *e);
      if (!changed) envp_.push_back(*e);
    }
    for (std::string& x : sets_)
      if (x.find('=') != std::string::npos) envp_.push_back(&x[0]);
    envp_.push_back(nullptr);
  }
  PreparedExec(const PreparedExec&) = delete;
  PreparedExec& operator=(const PreparedExec&) = delete;

  // The child's environment, null-terminated.
  char* const* Environment() const { return envp_.data(); }

  // In the child after the fork: runs the program; _exit(127) when it
  // cannot be run.
  [[noreturn]] void Exec() const {
    if (std::strchr(argv_[0], '/') != nullptr)
      execve(argv_[0], argv_.data(), envp_.data());
    else
      execvpe(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  // Whether the entry x ("NAME" or "NAME=value") names the variable of the
  // environment entry e ("NAME=value").
  static bool SameName(const std::string& x, const char* e) {
    const std::size_t n = x.find('=') != std::string::npos ? x.find('=') : x.size();
    return std::strncmp(x.c_str(), e, n) == 0 && e[n] == '=';
  }

  std::vector<std::string> args_, sets_;
  std::vector<char*> argv_, envp_;
};

}  // namespace testpeers
