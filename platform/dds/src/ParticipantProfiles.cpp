#include "ParticipantProfiles.hpp"

#include <cstdlib>
#include <cstring>

#include <fastrtps/attributes/ParticipantAttributes.h>
#include <fastrtps/xmlparser/XMLParserCommon.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>
#include <tinyxml2.h>

namespace quon::tavo::dds::detail {
namespace {

namespace xml = eprosima::fastrtps::xmlparser;

// The profiles whose participant profiles Fast DDS takes: those of the
// document's <profiles>, or of the first <profiles> within its <dds>.
const tinyxml2::XMLElement* profilesOf(const tinyxml2::XMLDocument& document) {
    if (const tinyxml2::XMLElement* root = document.FirstChildElement(xml::ROOT)) {
        return root->FirstChildElement(xml::PROFILES);
    }
    return document.FirstChildElement(xml::PROFILES);
}

// Fast DDS refuses a profile whose <rtps> or <builtin> holds an element
// twice, so the first of each is the one.
bool namesPolicy(const tinyxml2::XMLElement& participant) {
    const tinyxml2::XMLElement* rtps = participant.FirstChildElement(xml::RTPS);
    const tinyxml2::XMLElement* builtin = rtps != nullptr ? rtps->FirstChildElement(xml::BUILTIN) : nullptr;
    return builtin != nullptr && builtin->FirstChildElement(xml::WRITER_HIST_MEM_POLICY) != nullptr;
}

// Fast DDS refuses a file's XML whole, before it takes any profile of it,
// and takes every participant profile of a file it accepts whose name is
// new: a new name it does not hold is one of a refused file. (It holds a
// name of a refused file only when another file gave it.)
bool fastDdsHolds(const std::string& name) {
    eprosima::fastrtps::ParticipantAttributes attributes;
    return xml::XMLProfileManager::fillParticipantAttributes(name, attributes, false) == xml::XMLP_ret::XML_OK;
}

}  // namespace

ParticipantProfiles::Outcome ParticipantProfiles::read(const std::string& file) {
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError loaded = document.LoadFile(file.c_str());
    if (loaded == tinyxml2::XML_ERROR_FILE_NOT_FOUND) return Outcome::Missing;
    if (loaded != tinyxml2::XML_SUCCESS) return Outcome::Refused;
    const tinyxml2::XMLElement* profiles = profilesOf(document);
    if (profiles == nullptr) return Outcome::Applied;
    std::map<std::string, bool> added;
    std::optional<std::string> lastDefault;
    for (const tinyxml2::XMLElement* participant = profiles->FirstChildElement(xml::PARTICIPANT);
         participant != nullptr; participant = participant->NextSiblingElement(xml::PARTICIPANT)) {
        const char* name = participant->Attribute(xml::PROFILE_NAME);
        if (name == nullptr || *name == '\0' || namesPolicy_.count(name) != 0) continue;
        if (!added.emplace(name, namesPolicy(*participant)).second) continue;
        const char* isDefault = participant->Attribute(xml::DEFAULT_PROF);
        if (isDefault != nullptr && std::strcmp(isDefault, "true") == 0) lastDefault = name;
    }
    for (const auto& profile : added) {
        if (!fastDdsHolds(profile.first)) return Outcome::Refused;
    }
    namesPolicy_.insert(added.begin(), added.end());
    if (lastDefault) lastDefault_ = lastDefault;
    return Outcome::Applied;
}

std::vector<std::string> ParticipantProfiles::readDefaultFiles() {
    std::vector<std::string> refused;
    // A blank variable names no file; Fast DDS says so itself.
    const char* named = std::getenv(xml::DEFAULT_FASTRTPS_ENV_VARIABLE);
    if (named != nullptr && *named != '\0' && read(named) != Outcome::Applied) refused.emplace_back(named);
    // The working directory's file is Fast DDS's to look for, not the user's
    // to give: not there, it is no fault.
    const char* skip = std::getenv(xml::SKIP_DEFAULT_XML_FILE);
    if (!(skip != nullptr && skip[0] == '1') && read(xml::DEFAULT_FASTRTPS_PROFILES) == Outcome::Refused &&
        (refused.empty() || refused.front() != xml::DEFAULT_FASTRTPS_PROFILES)) {
        refused.emplace_back(xml::DEFAULT_FASTRTPS_PROFILES);
    }
    factoryDefault_ = lastDefault_;
    return refused;
}

bool ParticipantProfiles::namesWriterHistoryPolicy(const std::string& name) const {
    const auto it = namesPolicy_.find(name);
    return it != namesPolicy_.end() && it->second;
}

bool ParticipantProfiles::defaultNamesWriterHistoryPolicy() const {
    return factoryDefault_ && namesWriterHistoryPolicy(*factoryDefault_);
}

}  // namespace quon::tavo::dds::detail
