#include "transfer_service.h"

int main() {
  return 0;
}
