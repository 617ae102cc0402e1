#pragma once

#include "host.h"

#include <map>
#include <memory>
#include <mutex>

namespace kovra {

template <typename Record>
class SameNameRegistry;

// What each object of a same-name external keeps: its name, the shared record
// of that name and whether it holds the name's binding. Name and record are
// read together from any thread; a call that took them keeps the record alive
// until it returns, even when the object moves to another name meanwhile.
template <typename Record>
class NameMember {
public:
    struct Snapshot {
        t_symbol* name = nullptr;
        std::shared_ptr<Record> record;
    };

    Snapshot snapshot() const {
        std::lock_guard guard(lock_);
        return {name_, record_};
    }
    t_symbol* name() const {
        std::lock_guard guard(lock_);
        return name_;
    }

private:
    friend class SameNameRegistry<Record>;

    mutable std::mutex lock_;
    t_symbol* name_ = nullptr;
    std::shared_ptr<Record> record_;
    bool bound_ = false;  // main thread only, like every change of the membership
};

// Module-wide state through which the objects of one external share a record
// per name. The first object of a name binds it with the host; when the
// holder leaves, the binding passes to the lowest-addressed remaining member.
// Every member references the name, so it receives the name's notifications.
// Join, leave and rename run on the main thread only; the maps have no lock.
template <typename Record>
class SameNameRegistry {
public:
    explicit SameNameRegistry(const char* className) : className_(className) {}
    SameNameRegistry(const SameNameRegistry&) = delete;
    SameNameRegistry& operator=(const SameNameRegistry&) = delete;

    // A null or empty name gives the object a unique name of its own.
    void join(t_object* object, NameMember<Record>& member, t_symbol* requested) {
        t_symbol* name = requested;
        if (!name || name->s_name[0] == '\0') {
            name = symbol_unique();
        }
        auto& record = records_[name];
        if (!record) {
            record = std::make_shared<Record>();
        }
        auto& members = members_[name];
        members.emplace(object, &member);
        const auto count = ++counts_[name];
        {
            std::lock_guard guard(member.lock_);
            member.name_ = name;
            member.record_ = record;
        }
        member.bound_ = false;
        if (count == 1) {
            globalsymbol_bind(object, name->s_name, 0);
            member.bound_ = true;
        }
        globalsymbol_reference(object, name->s_name, className_);
    }

    // The member keeps its record until it joins again or goes. Leaving twice
    // does nothing the second time.
    void leave(t_object* object, NameMember<Record>& member) {
        t_symbol* name = member.name();
        auto members = name ? members_.find(name) : members_.end();
        if (members == members_.end() || members->second.erase(object) == 0) {
            return;
        }
        if (member.bound_) {
            member.bound_ = false;
            globalsymbol_unbind(object, name->s_name, 0);
            if (!members->second.empty()) {
                auto [heir, heirMember] = *members->second.begin();
                globalsymbol_bind(heir, name->s_name, 0);
                heirMember->bound_ = true;
            }
        }
        globalsymbol_dereference(object, name->s_name, className_);
        auto count = counts_.find(name);
        if (count != counts_.end() && --count->second == 0) {
            counts_.erase(count);
            members_.erase(members);
            records_.erase(name);
        }
    }

    void rename(t_object* object, NameMember<Record>& member, t_symbol* requested) {
        leave(object, member);
        join(object, member, requested);
    }

private:
    const char* className_;
    std::map<t_symbol*, std::shared_ptr<Record>> records_;
    std::map<t_symbol*, t_ptr_uint> counts_;
    std::map<t_symbol*, std::map<t_object*, NameMember<Record>*>> members_;
};

}  // namespace kovra
