// Command-line options in the common dialect: "-name" or "--name", the value
// after "=" or as the next argument; a flag takes no value ("-v") or an
// explicit one ("-v=true", "--v=false"). Parsing stops at "--" or at the first
// argument that is not an option. "-h", "-help" and "--help" ask for the usage
// listing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace torvane {

class FlagSet {
 public:
  enum class Result { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(const std::string& name, bool* target, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& usage);
  void Int(const std::string& name, int32_t* target, const std::string& usage);
  // An option with its own parser; `set` returns an error for a rejected value,
  // `show` renders the current value for the usage listing.
  void Var(const std::string& name, std::function<ErrorRef(const std::string&)> set,
           std::function<std::string()> show, const std::string& usage);

  // Parses `args` (without the program name). On kError, `*error` holds a
  // one-line reason.
  Result Parse(const std::vector<std::string>& args, std::string* error);
  // Arguments left after the options.
  const std::vector<std::string>& Rest() const { return rest_; }
  // The usage listing, options in registration order.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kInt, kVar };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string default_text;
    std::function<ErrorRef(const std::string&)> set;
  };
  Flag* Find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace torvane
