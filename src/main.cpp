#include "lib.hpp"

int main() { return clipwren::run(); }
