#include "cli/StationPage.h"

#include "platform/Error.h"

std::unique_ptr<TStationPage> OpenStationPage(const TFlashOptions& options, const std::string&,
                                              const std::deque<TChildPort>&)
{
    if (!options.Serve.empty())
        throw EError("--serve " + options.Serve + ": this upk is built without the station page's server");
    return nullptr;
}
