#pragma once
// The one exception the dBASE engine throws: a first line naming the fault,
// then one line for each further detail (the file, the record, the field,
// the system's message). Plain C++, so that the engine needs no other layer.

#include <stdexcept>
#include <string>
#include <vector>

namespace dbf {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string text, std::vector<std::string> details = {});
  const std::string& Text() const { return FText; }
  const std::vector<std::string>& Details() const { return FDetails; }

 private:
  std::string FText;
  std::vector<std::string> FDetails;
};

}  // namespace dbf
