/*
 * Packs one code's text, category and number into a single EError.
 */
#include "platform/Error.h"

EError SysError(const std::string& object, int error)
{
    return EError(SysErrorText(object, error), SysErrorCategory(error), error);
}
