// Placeholder until the codec lands.
#include <KeltoUtilities/KeltoUtilitiesDigest.h>
