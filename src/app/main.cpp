#include "src/app/main.h"

int main(int argc, char** argv) { return quillpost::app::Main(argc, argv); }
