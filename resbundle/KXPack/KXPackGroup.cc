/*
 * Turns a pack group into its filegroup element of the XML index and back, and keeps the records
 * it owns in packing order. packGroupElement writes the group's attributes through
 * visitIndexAttributes, then adds one child per record, each made by
 * KXPackSingleFile::singleFileXMLElement; buildPackGroup reads the two version attributes and
 * rebuilds each record with KXPackSingleFile::buildPackSingleFile.
 */
#include "resbundle/KXPack/KXPackGroup.h"

#include <tinyxml2.h>

void KXPackGroup::addFileRecord(std::unique_ptr<KXPackSingleFile> record) {
  if (record) records_.push_back(std::move(record));
}

void KXPackGroup::addFileRecordList(
    std::vector<std::unique_ptr<KXPackSingleFile>> records) {
  for (auto& record : records) addFileRecord(std::move(record));
}

const KXPackSingleFile* KXPackGroup::fileRecordAtIndex(size_t index) const {
  return index < records_.size() ? records_[index].get() : nullptr;
}

tinyxml2::XMLElement* KXPackGroup::packGroupElement(
    const KXPackGroup* group, tinyxml2::XMLDocument* document) {
  if (group == nullptr || document == nullptr) return nullptr;
  tinyxml2::XMLElement* element = document->NewElement("filegroup");
  // The announced count is the number of records held, so it always matches the children written
  // below: a group of three records prints fileCount="3".
  group->visitIndexAttributes(
      static_cast<unsigned>(group->records_.size()),
      [element](const char* name, auto value) {
        element->SetAttribute(name, value);
      });
  for (const auto& record : group->records_) {
    element->InsertEndChild(
        KXPackSingleFile::singleFileXMLElement(record.get(), document));
  }
  return element;
}

std::unique_ptr<KXPackGroup> KXPackGroup::buildPackGroup(
    const tinyxml2::XMLElement* element) {
  if (element == nullptr) return nullptr;
  auto group = std::make_unique<KXPackGroup>();
  int major = 0, minor = 0;
  unsigned fileCount = 0;
  element->QueryIntAttribute("majorVer", &major);
  element->QueryIntAttribute("minorVer", &minor);
  element->QueryUnsignedAttribute("fileCount", &fileCount);
  group->majorVersion_ = major;
  group->minorVersion_ = minor;
  for (const tinyxml2::XMLElement* child =
           element->FirstChildElement("singleFile");
       child != nullptr; child = child->NextSiblingElement()) {
    group->addFileRecord(KXPackSingleFile::buildPackSingleFile(child));
  }
  return group;
}
