// An application's first run: its first add goes to the default keychain,
// which does not exist yet. Prints what happened and the reason of a failure.
#include <KeltoUtilities/KeltoUtilities.h>
#include <iostream>

int main() {
  auto keychain = KeltoUtilitiesKeychain::defaultKeychain();
  auto item = keychain->addGenericUTF8Password("token-1", "api.example.org", "app");
  if (!item) {
    std::cout << "add failed: " << kelto::KeltoLastStatus() << " " << kelto::KeltoLastErrorMessage() << "\n";
    return 1;
  }
  std::cout << "added; read back: " << item->contentString().value_or("?") << "\n";
}
