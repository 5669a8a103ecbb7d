// "-user" and "-token": the site's accounts and API tokens, in users.ini in
// the working folder (beside torvane.ini).
//   torvane -user add NAME -role ROLE   asks for the password twice, without echo
//   torvane -user passwd NAME           a new password, asked twice
//   torvane -user role NAME -role ROLE
//   torvane -user del NAME
//   torvane -user list
//   torvane -token add NAME -role ROLE  prints the token once; only its digest is kept
//   torvane -token del NAME
//   torvane -token list
// Each change is an event line ("account"/"token", source "console"), in the
// data folder the INI files name. Exit status 0 when done, 1 when refused, 2
// for a malformed command.
#pragma once

#include <string>
#include <vector>

namespace torvane {

int RunUserCommand(const std::string& action, const std::vector<std::string>& rest);
int RunTokenCommand(const std::string& action, const std::vector<std::string>& rest);

}  // namespace torvane
