/*
 * Breaks help text at spaces to keep it within the help width. The option and subcommand overrides
 * pass CLI11's strings to entry, which pads the name to the description column and has wrapText
 * fill the rest; the app description goes to wrapText directly. wrapText writes no margin for its
 * first line, so the caller must already be at the indent.
 */
#include "help_format.h"

namespace keltocli {

std::string wrapText(std::string_view text, std::size_t width, std::size_t indent) {
  const std::string margin(indent, ' ');
  std::string out;
  std::size_t column = indent;  // of the line being written, its margin included
  bool lineStart = true;
  auto newLine = [&] {
    out += '\n';
    out += margin;
    column = indent;
    lineStart = true;
  };
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t end = text.find_first_of(" \n", i);
    const std::string_view word = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    // Runs of spaces yield empty words and so collapse into one space.
    if (!word.empty()) {
      // At column 70 of 80 a 9-character word still fits and a 10-character one moves down. A word
      // wider than the line stays whole.
      if (!lineStart && column + 1 + word.size() > width) newLine();
      if (!lineStart) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      lineStart = false;
    }
    if (end == std::string_view::npos) break;
    if (text[end] == '\n') newLine();
    i = end + 1;
  }
  return out;
}

std::string HelpFormatter::entry(std::string name, const std::string& description) {
  name = "  " + name;
  std::string out = name;
  if (!description.empty()) {
    // The two leading spaces count: a 27-character name leaves one space before column 30, a
    // 28-character name pushes the description down.
    if (name.size() >= kNameColumn)
      out += "\n" + std::string(kNameColumn, ' ');
    else
      out += std::string(kNameColumn - name.size(), ' ');
    out += wrapText(description, kHelpWidth, kNameColumn);
  }
  return out + "\n";
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool isPositional) const {
  return entry(make_option_name(option, isPositional) + make_option_opts(option), make_option_desc(option));
}

std::string HelpFormatter::make_subcommand(const CLI::App* command) const {
  return entry(command->get_display_name(true), command->get_description());
}

std::string HelpFormatter::make_description(const CLI::App* command) const {
  const std::string text = CLI::Formatter::make_description(command);
  return text.empty() ? text : wrapText(text, kHelpWidth, 0);
}

}  // namespace keltocli
