// KitRegistry.h - the registry of one kind of kit object: slots named by
// {index, generation} handles, a free list, and the live count tests read.
//
// Who uses it: the kit stand-in only (KitState.h), under the kit mutex; the
// registry itself takes no lock.
//
// Invariants:
//  1. A slot's generation is never 0, so a null handle never resolves.
//  2. take() bumps the generation: every copy of the old handle is stale.
//  3. live() is the number of slots holding an object.
#pragma once

#include "KitTypes.h"

#include <memory>
#include <vector>

namespace ZemoKit {

template <class T, KitKind K>
class Registry {
public:
    using Handle = KitHandle<K>;

    Handle add(std::unique_ptr<T> obj) {
        u32 index;
        if (!freeList_.empty()) {
            index = freeList_.back();
            freeList_.pop_back();
        } else {
            index = static_cast<u32>(slots_.size());
            slots_.push_back(Slot{});
        }
        Slot& s = slots_[index];
        s.obj = std::move(obj);
        ++live_;
        return Handle{index, s.generation};
    }

    T* get(Handle h) const {
        if (h.generation == 0 || h.index >= slots_.size()) return nullptr;
        const Slot& s = slots_[h.index];
        return s.generation == h.generation ? s.obj.get() : nullptr;
    }

    // Removes the object and makes every copy of the handle stale.
    std::unique_ptr<T> take(Handle h) {
        if (!get(h)) return nullptr;
        Slot& s = slots_[h.index];
        std::unique_ptr<T> out = std::move(s.obj);
        if (++s.generation == 0) s.generation = 1;
        freeList_.push_back(h.index);
        --live_;
        return out;
    }

    u32 live() const { return live_; }

    // Calls f(handle, object&) for every live object, in slot order.
    template <class F>
    void forEach(F&& f) const {
        for (u32 i = 0; i < slots_.size(); ++i)
            if (slots_[i].obj) f(Handle{i, slots_[i].generation}, *slots_[i].obj);
    }

    std::vector<Handle> handles() const {
        std::vector<Handle> out;
        forEach([&](Handle h, const T&) { out.push_back(h); });
        return out;
    }

    void clear() {
        for (u32 i = 0; i < slots_.size(); ++i)
            if (slots_[i].obj) take(Handle{i, slots_[i].generation});
    }

private:
    struct Slot {
        std::unique_ptr<T> obj;
        u32 generation = 1;
    };
    std::vector<Slot> slots_;
    std::vector<u32> freeList_;
    u32 live_ = 0;
};

}  // namespace ZemoKit
