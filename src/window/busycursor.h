#pragma once

namespace picunite {

// The wait cursor over the application while long work runs: on the UI thread (a composite), or
// on the load thread while the UI thread waits in its events.
class BusyCursor
{
public:
    BusyCursor() { set(true); }
    ~BusyCursor() { set(false); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;

    static void set(bool busy);
};

} // namespace picunite
