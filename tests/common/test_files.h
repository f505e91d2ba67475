// Whole-file reads and writes for tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace test_files {

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the file's contents with text.
inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

} // namespace test_files
