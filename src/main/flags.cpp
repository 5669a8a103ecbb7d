/*
 * Keeps a list of options, each with a setter that turns text into a value. Registering an option
 * stores that setter, which for the built-in kinds writes through the caller's pointer, so the
 * targets must outlive parsing. The default text is rendered at the same moment, so a target needs
 * its default before it is registered. Parse walks the arguments, finds the option by name and
 * hands the text to its setter; Usage prints the same list.
 */
#include "main/flags.h"

#include <limits>

#include <fmt/format.h>

#include "config/ini_file.h"
#include "funcs/text.h"

namespace torvane {

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  // A false default gives an empty text, and Usage then leaves out the "(default ...)" part; an
  // empty string and 0 are treated alike.
  flags_.push_back(
      {name, Kind::kBool, usage, *target ? "true" : "", [target](const std::string& v) -> ErrorRef {
         // Only these exact spellings count: "yes" or an empty value is an error and leaves the
         // target as it was.
         if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
           *target = true;
         } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" ||
                    v == "False") {
           *target = false;
         } else {
           return MakeError("parse error");
         }
         return nullptr;
       }});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  flags_.push_back({name, Kind::kString, usage,
                    target->empty() ? "" : fmt::format("\"{}\"", *target),
                    [target](const std::string& v) -> ErrorRef {
                      *target = v;
                      return nullptr;
                    }});
}

void FlagSet::Int(const std::string& name, int32_t* target, const std::string& usage) {
  flags_.push_back({name, Kind::kInt, usage, *target == 0 ? "" : std::to_string(*target),
                    [target](const std::string& v) -> ErrorRef {
                      auto n = ParseAutoBaseInt(v);
                      // The range is checked before the cast, so 2147483648 is rejected instead of
                      // wrapping.
                      if (!n || *n < std::numeric_limits<int32_t>::min() ||
                          *n > std::numeric_limits<int32_t>::max()) {
                        return MakeError("parse error");
                      }
                      *target = static_cast<int32_t>(*n);
                      return nullptr;
                    }});
}

void FlagSet::Var(const std::string& name, std::function<ErrorRef(const std::string&)> set,
                  std::function<std::string()> show, const std::string& usage) {
  flags_.push_back({name, Kind::kVar, usage, show ? show() : "", std::move(set)});
}

// With duplicate names the one registered first wins. The pointer goes into flags_, so a later
// registration may invalidate it.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::string* error) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" has size 1 and so stays in Rest() as an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing stops
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *error = fmt::format("bad flag syntax: {}", arg);
      return Result::kError;
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "-a=b=c" gives "b=c", and "-a=" gives an explicit empty value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (!flag) {
      // Looked up only after Find fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") return Result::kHelp;
      *error = fmt::format("flag provided but not defined: -{}", name);
      return Result::kError;
    }
    if (flag->kind == Kind::kBool) {
      // A bool never takes the next argument: "-v false" sets true, then parsing stops at "false".
      if (!has_value) value = "true";
      if (ErrorRef err = flag->set(value)) {
        *error = fmt::format("invalid boolean value \"{}\" for -{}: {}", value, name, err);
        return Result::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) {
        *error = fmt::format("flag needs an argument: -{}", name);
        return Result::kError;
      }
      // Taken whatever it looks like, so "-n -5" passes "-5".
      value = args[i++];
    }
    if (ErrorRef err = flag->set(value)) {
      *error = fmt::format("invalid value \"{}\" for flag -{}: {}", value, name, err);
      return Result::kError;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& f : flags_) {
    out += "  -" + f.name;
    switch (f.kind) {
      case Kind::kBool:
        break;
      case Kind::kString:
        out += " string";
        break;
      case Kind::kInt:
        out += " int";
        break;
      case Kind::kVar:
        out += " value";
        break;
    }
    out += "\n    \t";
    std::string usage = f.usage;
    // The replacement is 6 characters long; stepping over it keeps the search from finding the
    // same newline again.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    out += usage;
    if (!f.default_text.empty()) out += fmt::format(" (default {})", f.default_text);
    out += "\n";
  }
  return out;
}

}  // namespace torvane
