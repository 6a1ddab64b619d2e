// Stands in for the program in install tests: prints the version it was built as.
#include <cstdio>

int main() {
    std::puts(QM_PROBE_VERSION);
    return 0;
}
