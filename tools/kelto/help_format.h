// How kelto's --help is laid out: CLI11's layout with every line within 80
// columns. Descriptions are wrapped at spaces beside the column of names;
// a name too wide for its column has its description on the lines below.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace keltocli {

inline constexpr std::size_t kHelpWidth = 80;

// `text` wrapped at spaces into lines of at most `width` columns, its own
// line breaks kept, for text that starts at column `indent`: every line
// after the first starts with `indent` spaces.
std::string wrapText(std::string_view text, std::size_t width, std::size_t indent);

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(kNameColumn); }
  std::string make_option(const CLI::Option* option, bool isPositional) const override;
  std::string make_subcommand(const CLI::App* command) const override;
  std::string make_description(const CLI::App* command) const override;

 private:
  static constexpr std::size_t kNameColumn = 30;
  static std::string entry(std::string name, const std::string& description);
};

}  // namespace keltocli
