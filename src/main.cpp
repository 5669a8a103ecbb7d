#include "main/app.h"

int main(int argc, char** argv) {
  return torvane::RunMain(argc, argv);
}
