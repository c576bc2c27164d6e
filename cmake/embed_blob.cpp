// Writes a C++ source that holds one file's bytes as an array:
//   embed_blob INPUT OUTPUT NAMESPACE NAME
// gives `const unsigned char NAME[]` and `const std::size_t NAME_size`.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: embed_blob INPUT OUTPUT NAMESPACE NAME\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "embed_blob: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out = "#include <cstddef>\nnamespace " + std::string(argv[3]) + " {\nextern const unsigned char " +
                      argv[4] + "[];\nextern const std::size_t " + argv[4] + "_size;\nconst unsigned char " + argv[4] +
                      "[] = {";
    char buf[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out += "\n";
        std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
        out += buf;
    }
    out += "0};\nconst std::size_t " + std::string(argv[4]) + "_size = " + std::to_string(bytes.size()) + ";\n}\n";
    std::ofstream o(argv[2], std::ios::binary);
    o << out;
    return o ? 0 : 1;
}
