// A comment may name std::format, std::pmr or to_chars.
#include <charconv>
#include <memory_resource>
char* integral(char* first, char* last, int value) { return std::to_chars(first, last, value).ptr; }  // integral
char* floating(char* first, char* last, double value) { return std::to_chars(first, last, value).ptr; }
std::string text = fmt::format("{}", 1);
