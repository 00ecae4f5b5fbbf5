#pragma once
// How a module that uses the libraries hands its station's last work over
// to a program or library that links none of them: plain C calls, and a
// holder whose destruction does the work.
namespace kesh::endings {

using LastWork = void (*)(void* station);
using Hold = void(LastWork work, void* station);
// Makes the station of `argc` arguments from `argv`, warms it until told to
// end, then hands its last work to `hold` (null: the module keeps it); 0,
// or the status to end with.
using RunStation = int(int argc, char** argv, Hold* hold);

class HeldLastWork {
public:
    void hold(LastWork work, void* station) {
        work_ = work;
        station_ = station;
    }
    ~HeldLastWork() {
        if (work_ != nullptr) work_(station_);
    }

private:
    LastWork work_ = nullptr;
    void* station_ = nullptr;
};

}  // namespace kesh::endings
