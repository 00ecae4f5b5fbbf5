#include "ParticipantProfiles.hpp"

#include <cstdlib>
#include <cstring>

#include <fastrtps/xmlparser/XMLParserCommon.h>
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

}  // namespace

void ParticipantProfiles::read(const std::string& file) {
    tinyxml2::XMLDocument document;
    if (file.empty() || document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) return;
    const tinyxml2::XMLElement* profiles = profilesOf(document);
    if (profiles == nullptr) return;
    for (const tinyxml2::XMLElement* participant = profiles->FirstChildElement(xml::PARTICIPANT);
         participant != nullptr; participant = participant->NextSiblingElement(xml::PARTICIPANT)) {
        const char* name = participant->Attribute(xml::PROFILE_NAME);
        if (name == nullptr || *name == '\0') continue;
        if (!namesPolicy_.emplace(name, namesPolicy(*participant)).second) continue;
        const char* isDefault = participant->Attribute(xml::DEFAULT_PROF);
        if (isDefault != nullptr && std::strcmp(isDefault, "true") == 0) lastDefault_ = name;
    }
}

void ParticipantProfiles::readDefaultFiles() {
    if (const char* file = std::getenv(xml::DEFAULT_FASTRTPS_ENV_VARIABLE)) read(file);
    const char* skip = std::getenv(xml::SKIP_DEFAULT_XML_FILE);
    if (!(skip != nullptr && skip[0] == '1')) read(xml::DEFAULT_FASTRTPS_PROFILES);
    factoryDefault_ = lastDefault_;
}

bool ParticipantProfiles::namesWriterHistoryPolicy(const std::string& name) const {
    const auto it = namesPolicy_.find(name);
    return it != namesPolicy_.end() && it->second;
}

bool ParticipantProfiles::defaultNamesWriterHistoryPolicy() const {
    return factoryDefault_ && namesWriterHistoryPolicy(*factoryDefault_);
}

}  // namespace quon::tavo::dds::detail
