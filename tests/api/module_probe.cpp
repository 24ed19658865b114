// Opens a keychain of a store that lives in a module, and prints the status
// and message it answered: what a program built on the library sees.
//   module_probe LOCATION
#include <KeltoUtilities/KeltoUtilities.h>

#include <iostream>

using namespace kelto;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  SecKeychainRef keychain = nullptr;
  const OSStatus status = SecKeychainOpen(argv[1], &keychain);
  if (keychain != nullptr) CFRelease(keychain);
  std::cout << status << " " << KeltoLastErrorMessage() << "\n";
  return 0;
}
