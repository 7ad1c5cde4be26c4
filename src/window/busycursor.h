#pragma once

namespace picunite {

// The wait cursor over the application while long work runs on the UI thread.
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
