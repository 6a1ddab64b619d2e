// Build-time generator: embed_assets <ui folder> <output.cpp>
// Writes the embedded asset set as C++ source (the build lists the folder's files as inputs).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "asset_pack.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ui folder> <output.cpp>\n", argv[0]);
        return 2;
    }
    auto set = qm::assets::pack_folder(argv[1]);
    if (!set) {
        std::fprintf(stderr, "embed_assets: %s\n", set.error().message.c_str());
        return 1;
    }
    const std::filesystem::path output = argv[2];
    const std::string source = qm::assets::generated_source(*set);
    // The same source is left as it is: a new time on it would recompile it and relink
    // everything that links the program's library, for nothing.
    {
        std::ifstream old(output, std::ios::binary);
        if (old && std::string(std::istreambuf_iterator<char>(old), {}) == source) return 0;
    }
    auto tmp = output;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << source;
        if (!out.flush()) {
            std::fprintf(stderr, "embed_assets: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(tmp, output, error);
    if (error) {
        std::fprintf(stderr, "embed_assets: %s\n", error.message().c_str());
        return 1;
    }
    return 0;
}
