/*
 * Builds the display text for instrument versions and refused files, leaving the layout of version
 * numbers to the updatefile helpers.
 */
#include "protocol/RunObserver.h"

#include "updatefile/UpdateFile.h"

std::string TInstrumentVersions::Hardware() const
{
    return HardwareLine(HwMajor, HwMinor, HwRevision);
}

std::string TInstrumentVersions::Software() const
{
    return SoftwareLine(SwVersion);
}

std::string TRejectedFile::Text() const
{
    // These two messages name the file already, so the path is not put in front again.
    const bool namesFile = Kind == TKind::Unreadable || Kind == TKind::NoPages;
    return namesFile ? Reason() : Path + ": " + Reason();
}
