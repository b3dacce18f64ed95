#pragma once

#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ktrtest
{

/** A host's URID table: each URI gets the next number from 1 on first use,
    the same number after. The LV2 hosts of the tests and the benches share it.
    Not to be copied or moved once its features are handed out (they point at
    it). */
class UridTable
{
public:
    UridTable() = default;
    UridTable (const UridTable&) = delete;
    UridTable& operator= (const UridTable&) = delete;

    LV2_URID map (const char* uri)
    {
        const auto found = std::find (uris.begin(), uris.end(), uri);

        if (found != uris.end())
            return (LV2_URID) (found - uris.begin()) + 1;

        uris.emplace_back (uri);
        return (LV2_URID) uris.size();
    }

    const char* unmap (LV2_URID urid) const { return urid == 0 || urid > uris.size() ? nullptr : uris[urid - 1].c_str(); }

    LV2_URID_Map mapData { this, [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridTable*> (h)->map (uri); } };
    LV2_URID_Unmap unmapData { this, [] (LV2_URID_Unmap_Handle h, LV2_URID urid) { return static_cast<UridTable*> (h)->unmap (urid); } };
    LV2_Feature mapFeature { LV2_URID__map, &mapData };
    LV2_Feature unmapFeature { LV2_URID__unmap, &unmapData };

private:
    std::vector<std::string> uris;
};

} // namespace ktrtest
