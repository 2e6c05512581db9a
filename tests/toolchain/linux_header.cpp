// Must not compile for Windows: a header that only this Linux system has.
#include <linux/version.h>
