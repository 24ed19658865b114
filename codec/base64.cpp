// Placeholder until the codec lands.
#include <KeltoUtilities/KeltoUtilitiesBase64.h>
