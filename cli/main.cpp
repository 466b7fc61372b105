#include <cstdio>

int main() {
    std::fputs("kestrow-codegen: not built yet\n", stderr);
    return 1;
}
