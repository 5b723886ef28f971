/*
 * Exercises the XML layer with two kinds of input: documents parsed from text, read through the
 * search functions, the RDF helpers and DeserializerImpl, and packets made by XmpData, filled
 * through SerializerImpl and parsed back from their text. Messages count as behaviour: stderr is
 * captured around calls to check that an error is logged or that a normal absence stays silent. A
 * capture has to be ended by GetCapturedStderr before the next one starts. Node pointers point
 * into a Doc or an XmpData, which must outlive them.
 */
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <libxml/parser.h>

#include "gtest/gtest.h"
#include "xmpmeta/xml/const.h"
#include "xmpmeta/xml/deserializer_impl.h"
#include "xmpmeta/xml/search.h"
#include "xmpmeta/xml/serializer_impl.h"
#include "xmpmeta/xml/utils.h"
#include "xmpmeta/xmp_data.h"

namespace xmpmeta {
namespace xml {
namespace {

// Lets a unique_ptr release the whole tree through xmlFreeDoc, so nodes found in a Doc die with it
// at the end of the scope.
struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

// Yields an empty Doc when the text is not well-formed, which the tests use as a check of written
// packets.
Doc ParseDoc(const std::string& text) {
  return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0));
}

// The "<null>" text turns a missing node into a readable mismatch instead of a crash.
std::string Name(const xmlNode* node) {
  return node == nullptr ? "<null>" : reinterpret_cast<const char*>(node->name);
}

std::string Attr(xmlNode* node, const char* ns, const char* name) {
  xmlChar* v = xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name),
                            reinterpret_cast<const xmlChar*>(ns));
  if (v == nullptr) return "<none>";
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

constexpr char kRdf[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr char kPanoNs[] = "http://ns.google.com/photos/1.0/panorama/";

// A packet in element style (as exiftool writes it) with text between items.
const char kElementPacket[] = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:GPano="http://ns.google.com/photos/1.0/panorama/"
      xmlns:Other="urn:other" GPano:Attr="from-attribute" Other:Same="other-ns" Plain="none">
   <GPano:Attr>from-element</GPano:Attr>
   <GPano:Width>4000</GPano:Width>
   <Other:Width>1</Other:Width>
   <GPano:Flag>FALSE</GPano:Flag>
   <GPano:List><rdf:Seq> <rdf:li>1</rdf:li> <!-- c --> <rdf:li>2</rdf:li>
     text <rdf:li>x3</rdf:li> </rdf:Seq></GPano:List>
   <GPano:Doubles><rdf:Seq><rdf:li>0.5</rdf:li><rdf:li>1e3</rdf:li></rdf:Seq></GPano:Doubles>
   <GPano:Empty><rdf:Seq/></GPano:Empty>
   <Width>7</Width>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>)";

// The packet holds three Width elements: GPano (4000), Other (1) and one without namespace (7).
// Their order and prefixes show which one a search picks.
TEST(SearchTest, PreOrderWithPrefixAndAnyNamespace) {
  Doc doc = ParseDoc(kElementPacket);
  ASSERT_TRUE(doc);
  xmlNode* description = GetFirstDescriptionElement(doc.get());
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(Name(description), "Description");
  // The start node wins over everything below it.
  EXPECT_EQ(DepthFirstSearch(description, "Description"), description);
  // Empty prefix: the first Width in document order, whatever its namespace.
  xmlNode* any = DepthFirstSearch(description, "Width");
  ASSERT_NE(any, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(any->ns->prefix), "GPano");
  xmlNode* other = DepthFirstSearch(description, "Other", "Width");
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(other->ns->prefix), "Other");
  // A prefix never matches an element without namespace.
  EXPECT_EQ(DepthFirstSearch(description, "Nope", "Width"), nullptr);
  // The cast selects the overload, since a bare nullptr fits both the node and the document
  // version.
  EXPECT_EQ(DepthFirstSearch(static_cast<xmlNode*>(nullptr), "Width"), nullptr);
  EXPECT_EQ(DepthFirstSearch(static_cast<xmlDoc*>(nullptr), "Width"), nullptr);
  // A section a file does not have (an extended one) is silently empty.
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetFirstDescriptionElement(nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Here the document exists, so a failed search does log, and the message names the prefix and
  // the element.
  testing::internal::CaptureStderr();
  EXPECT_EQ(DepthFirstSearch(doc.get(), "GPano", "Missing"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No node matching GPano:Missing was found"),
            std::string::npos);
}

// The first Seq in document order is the one in GPano:List. Its items are separated by blanks, a
// comment and the word "text", so index 2 reaches "x3" only if those nodes are not counted.
TEST(UtilsTest, SeqItemsCountOnlyLiChildren) {
  Doc doc = ParseDoc(kElementPacket);
  xmlNode* seq = GetFirstSeqElement(doc.get());
  ASSERT_NE(seq, nullptr);
  // Starting on the Seq itself must return that node instead of looking for another one below it.
  EXPECT_EQ(GetFirstSeqElement(seq), seq);
  EXPECT_EQ(GetLiNodeContent(GetElementAt(seq, 0)), "1");
  EXPECT_EQ(GetLiNodeContent(GetElementAt(seq, 2)), "x3");
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetElementAt(seq, 3), nullptr);  // one past the end: no message
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // Three different misuses follow, and the log checks below expect one message for each: a
  // negative index, a node that is no Seq (the parent, GPano:List) and a Seq passed where an li is
  // expected.
  EXPECT_EQ(GetElementAt(seq, -1), nullptr);
  EXPECT_EQ(GetElementAt(seq->parent, 0), nullptr);
  EXPECT_EQ(GetLiNodeContent(seq), "");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Node was null or index was negative"), std::string::npos);
  EXPECT_NE(log.find("Node is not an rdf:Seq node, was List"), std::string::npos);
  EXPECT_NE(log.find("Node is null or is not an rdf:li node"), std::string::npos);
}

// GPano:Attr exists both as an attribute and as an element, so the value read shows which form
// takes precedence. GPano:Width exists as an element alone and shows the fallback.
TEST(DeserializerTest, AttributesFirstThenElements) {
  Doc doc = ParseDoc(kElementPacket);
  DeserializerImpl d(GetFirstDescriptionElement(doc.get()));
  std::string s;
  ASSERT_TRUE(d.ParseString("GPano", "Attr", &s));
  EXPECT_EQ(s, "from-attribute");
  testing::internal::CaptureStderr();
  int width = 0;
  ASSERT_TRUE(d.ParseInt("GPano", "Width", &width));
  EXPECT_EQ(width, 4000);
  ASSERT_TRUE(d.ParseInt("Other", "Width", &width));
  EXPECT_EQ(width, 1);
  // An element instead of an attribute, or an absent optional property, is
  // nothing to tell the user.
  EXPECT_FALSE(d.ParseInt("GPano", "Absent", &width));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(d.ParseString("", "Same", &s));  // any namespace
  EXPECT_EQ(s, "other-ns");
  ASSERT_TRUE(d.ParseString("", "Plain", &s));  // no namespace
  EXPECT_EQ(s, "none");
  // Plain has no namespace: the empty prefix found it above, but a named prefix must not.
  EXPECT_FALSE(d.ParseString("GPano", "Plain", &s));
  EXPECT_FALSE(d.ParseString("GPano", "", &s));
  bool flag = true;
  ASSERT_TRUE(d.ParseBoolean("GPano", "Flag", &flag));
  EXPECT_FALSE(flag);
  // A deserializer on a null node is allowed and reports failure when read, so a failed
  // description search can be passed straight in.
  EXPECT_FALSE(DeserializerImpl(nullptr).ParseString("GPano", "Attr", &s));
}

// Checks the result and also what a failed parse leaves in the output variable, since callers may
// look at it afterwards.
TEST(DeserializerTest, NumbersMustFillTheText) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  // Leading blanks are accepted and trailing ones are not. Digits before the bad character are
  // still stored ("12abc" leaves 12), "abc" leaves 0, and an overflow leaves the largest int. Text
  // that is empty or blank leaves the variable alone.
  const Case cases[] = {{"12", true, 12},      {" 42", true, 42},   {"42 ", false, 42},
                        {"12abc", false, 12},  {"abc", false, 0},   {"", false, -5},
                        {"  ", false, -5},     {"-7", true, -7},    {"99999999999", false, 2147483647}};
  for (const Case& c : cases) {
    Doc doc = ParseDoc("<r xmlns:n='urn:n' n:v='" + c.text + "'/>");
    DeserializerImpl d(xmlDocGetRootElement(doc.get()));
    // No case parses to -5, so finding it afterwards proves that nothing was stored.
    int value = -5;
    EXPECT_EQ(d.ParseInt("n", "v", &value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
  }
  struct BoolCase {
    std::string text;
    bool ok;
    bool value;
  };
  // The words true and false count in upper, lower or mixed case; "1" and "yes" do not. Failed
  // cases expect the initial true to survive.
  const BoolCase bools[] = {{"TRUE", true, true},  {"False", true, false}, {"true", true, true},
                            {"1", false, true},    {"yes", false, true},   {"", false, true}};
  for (const BoolCase& c : bools) {
    Doc doc = ParseDoc("<r v='" + c.text + "'/>");
    DeserializerImpl d(xmlDocGetRootElement(doc.get()));
    bool value = true;
    EXPECT_EQ(d.ParseBoolean("", "v", &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // The value of l, 9000000000, is above the 32-bit range, so it would not survive a parse through
  // int.
  Doc doc = ParseDoc("<r f='10.500000' d='0.1' l='9000000000' b='AQAAAAIAAAD/'/>");
  DeserializerImpl d(xmlDocGetRootElement(doc.get()));
  float f = 0;
  double dd = 0;
  long long l = 0;
  std::vector<int> ints;
  EXPECT_TRUE(d.ParseFloat("", "f", &f));
  // 10.5 has an exact binary form, so comparing floats for equality is sound here.
  EXPECT_EQ(f, 10.5f);
  EXPECT_TRUE(d.ParseDouble("", "d", &dd));
  EXPECT_EQ(dd, 0.1);
  EXPECT_TRUE(d.ParseLong("", "l", &l));
  EXPECT_EQ(l, 9000000000LL);
  EXPECT_TRUE(d.ParseIntArrayBase64("", "b", ints));
  EXPECT_EQ(ints, (std::vector<int>{1, 2}));
}

// Covers whole lists and access to single items, with a good list, one with a bad item, an empty
// one and a missing one.
TEST(DeserializerTest, Lists) {
  Doc doc = ParseDoc(kElementPacket);
  DeserializerImpl d(GetFirstDescriptionElement(doc.get()));
  std::vector<int> ints;
  // The bad third item makes the call fail, but the two items before it stay in the vector.
  EXPECT_FALSE(d.ParseIntArray("GPano", "List", &ints));  // third item "x3"
  EXPECT_EQ(ints, (std::vector<int>{1, 2}));
  std::vector<double> doubles;
  EXPECT_TRUE(d.ParseDoubleArray("GPano", "Doubles", &doubles));
  EXPECT_EQ(doubles, (std::vector<double>{0.5, 1000}));
  // ints still holds 1 and 2 from the failed call, so an empty result proves that the vector is
  // cleared. An empty list is a success, unlike the missing one below.
  EXPECT_TRUE(d.ParseIntArray("GPano", "Empty", &ints));
  EXPECT_TRUE(ints.empty());
  EXPECT_FALSE(d.ParseIntArray("GPano", "Missing", &ints));

  auto item = d.CreateDeserializerFromListElementAt("GPano", "List", 1);
  ASSERT_NE(item, nullptr);
  std::string text;
  // The item's deserializer stands on the rdf:li itself, so asking for rdf:li yields that item's
  // own text.
  EXPECT_TRUE(item->ParseString("rdf", "li", &text));
  EXPECT_EQ(text, "2");
  testing::internal::CaptureStderr();
  // Running past the end of a list is how a caller finds its end, so it has to stay silent.
  EXPECT_EQ(d.CreateDeserializerFromListElementAt("GPano", "Empty", 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(d.CreateDeserializerFromListElementAt("GPano", "List", -1), nullptr);
  EXPECT_EQ(d.CreateDeserializerFromListElementAt("GPano", "", 0), nullptr);
  EXPECT_NE(d.CreateDeserializer("GPano", "Doubles"), nullptr);
  EXPECT_EQ(d.CreateDeserializer("GPano", "Nothing"), nullptr);
  EXPECT_EQ(d.CreateDeserializer("GPano", ""), nullptr);
}

// Gives each test a new standard packet. description_ points into the document owned by xmp_, so
// replacing or resetting that section would leave it dangling.
class SerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xmp_ = XmpData::Create(false);
    description_ = GetFirstDescriptionElement(xmp_->StandardSection());
    ASSERT_NE(description_, nullptr);
  }
  // Builds detached namespace objects and hands them to the serializer. On success the description
  // element owns them, so they must not be freed here; on refusal they are released below.
  std::unique_ptr<Serializer> Make(const std::unordered_map<std::string, std::string>& uris) {
    std::unordered_map<std::string, xmlNsPtr> ns;
    PopulateNamespaceMap(uris, &ns);
    auto serializer = SerializerImpl::FromDataAndSerializeNamespaces(ns, description_);
    // A refusal declares nothing: the new namespace objects are still ours.
    if (serializer == nullptr) {
      for (auto& entry : ns) xmlFreeNs(entry.second);
    }
    return serializer;
  }
  std::string Text() { return XmlDocToString(xmp_->StandardSection()); }

  std::unique_ptr<XmpData> xmp_;
  xmlNode* description_ = nullptr;
};

// Compares the full packet text, so any stray declaration or attribute would show.
TEST_F(SerializerTest, EmptyMapAddsNoDeclaration) {
  const std::string before = Text();
  ASSERT_NE(Make({}), nullptr);
  EXPECT_EQ(Text(), before);
}

// Writes the same property repeatedly, first through one serializer and then through a second on
// the same element, and expects a single attribute and a single declaration.
TEST_F(SerializerTest, PropertiesAreReplacedNotDuplicated) {
  auto s = Make({{"GPano", kPanoNs}});
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->WriteProperty("GPano", "Width", "1"));
  EXPECT_TRUE(s->WriteProperty("GPano", "Width", "2"));
  // An empty prefix writes an attribute without namespace, which is why it is read back below with
  // a null namespace.
  EXPECT_TRUE(s->WriteProperty("", "Plain", "p"));
  EXPECT_TRUE(s->WriteBoolProperty("GPano", "Flag", true));
  EXPECT_EQ(Attr(description_, kPanoNs, "Width"), "2");
  EXPECT_EQ(Attr(description_, nullptr, "Plain"), "p");
  EXPECT_EQ(Attr(description_, kPanoNs, "Flag"), "true");
  int widths = 0;
  // The cast works because xmlAttr and xmlNode begin with the same fields, the name among them.
  // Counting local names would reveal a duplicate Width under whatever namespace.
  for (xmlAttr* a = description_->properties; a; a = a->next) widths += Name(reinterpret_cast<xmlNode*>(a)) == "Width";
  EXPECT_EQ(widths, 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(s->WriteProperty("Nope", "Width", "1"));
  EXPECT_FALSE(s->WriteProperty("GPano", "", "1"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("No namespace found for prefix Nope"), std::string::npos);
  EXPECT_NE(log.find("Property name is empty"), std::string::npos);

  // A second serializer declaring the same namespace on the same element
  // must not declare it twice: the packet has to stay readable.
  auto again = Make({{"GPano", kPanoNs}});
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->WriteProperty("GPano", "Width", "3"));
  const std::string text = Text();
  // Equal first and last positions mean that there is no second declaration.
  EXPECT_EQ(text.find("xmlns:GPano"), text.rfind("xmlns:GPano"));
  // A repeated xmlns attribute is not well-formed XML, so a successful parse confirms the result
  // independently of the text search.
  Doc reread = ParseDoc(text);
  ASSERT_TRUE(reread) << text;
  EXPECT_EQ(Attr(GetFirstDescriptionElement(reread.get()), kPanoNs, "Width"), "3");
  // The same prefix bound to another URI is refused.
  testing::internal::CaptureStderr();
  // GPano is already bound to kPanoNs on this element, and rebinding it would change the meaning
  // of the attributes written so far.
  EXPECT_EQ(Make({{"GPano", "urn:elsewhere"}}), nullptr);
  testing::internal::GetCapturedStderr();
}

// Builds arrays, a child element and a list of structured items in one packet, then reads them
// back from its text.
TEST_F(SerializerTest, ArraysAndChildren) {
  std::unordered_map<std::string, xmlNsPtr> ns;
  PopulateNamespaceMap({{"GPano", kPanoNs}}, &ns);
  // The description's own namespace object has no URI, so the usable rdf namespace is taken from
  // its parent, rdf:RDF.
  xmlNsPtr rdf = description_->parent->ns;
  ASSERT_NE(rdf, nullptr);
  ns["rdf"] = rdf;  // declared on rdf:RDF already: used, not declared again
  auto s = SerializerImpl::FromDataAndSerializeNamespaces(ns, description_);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->WriteIntArray("GPano", "Ints", {3, -4}));
  // The middle value differs from 1 by 1e-10, far less than the float step of about 1.2e-7 there,
  // so it is expected back as exactly 1.
  EXPECT_TRUE(s->WriteDoubleArray("GPano", "Doubles", {1.0, 1.0000000001, 0.1}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(s->WriteIntArray("GPano", "None", {}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No values to write"), std::string::npos);
  auto child = s->CreateSerializer("GPano", "Child");
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(child->WriteProperty("GPano", "Inner", "i"));
  auto list = s->CreateListSerializer("GPano", "Items");
  ASSERT_NE(list, nullptr);
  // This serializer stands on the rdf:Seq, which takes items and no properties.
  EXPECT_FALSE(list->WriteProperty("GPano", "OnSeq", "x"));
  // Item serializers can be made from a list serializer alone; the same call on the description's
  // serializer is refused below.
  auto item = list->CreateItemSerializer("GPano", "Item");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->WriteProperty("GPano", "Value", "v"));
  EXPECT_EQ(s->CreateItemSerializer("GPano", "Item"), nullptr);  // not on a Seq
  EXPECT_EQ(s->CreateSerializer("Nope", "Child"), nullptr);

  const std::string text = Text();
  // Reading from a new parse of the text, not from the live tree, proves that the namespaces were
  // really written out.
  Doc reread = ParseDoc(text);
  ASSERT_TRUE(reread) << text;
  DeserializerImpl d(GetFirstDescriptionElement(reread.get()));
  std::vector<int> ints;
  EXPECT_TRUE(d.ParseIntArray("GPano", "Ints", &ints));
  EXPECT_EQ(ints, (std::vector<int>{3, -4}));
  std::vector<double> doubles;
  EXPECT_TRUE(d.ParseDoubleArray("GPano", "Doubles", &doubles));
  EXPECT_EQ(doubles, (std::vector<double>{1.0, 1.0, 0.1}));  // single precision, shortest text
  EXPECT_NE(text.find("<rdf:li>0.1</rdf:li>"), std::string::npos);
  std::string inner;
  EXPECT_TRUE(d.CreateDeserializer("GPano", "Child")->ParseString("GPano", "Inner", &inner));
  EXPECT_EQ(inner, "i");
  // Item 0 is the rdf:li, and GPano:Item is an element inside it, so one more deserializer is
  // needed to reach Value.
  auto got = d.CreateDeserializerFromListElementAt("GPano", "Items", 0);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->CreateDeserializer("GPano", "Item")->ParseString("GPano", "Value", &inner));
  EXPECT_EQ(inner, "v");
}

// Checks the empty packet's text, the life cycle of the two sections and the rules of
// PopulateNamespaceMap.
TEST(XmpDataTest, SectionsAreFreshEmptyPackets) {
  auto plain = XmpData::Create(false);
  EXPECT_TRUE(plain->HasStandardSection());
  EXPECT_FALSE(plain->HasExtendedSection());
  auto both = XmpData::Create(true);
  ASSERT_TRUE(both->HasExtendedSection());
  EXPECT_NE(both->StandardSection(), both->ExtendedSection());
  const std::string text = XmlDocToString(both->StandardSection());
  EXPECT_NE(text.find("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP\">"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<rdf:RDF xmlns:rdf=\"" + std::string(kRdf) + "\">"), std::string::npos);
  EXPECT_NE(text.find("<rdf:Description rdf:about=\"\"/>"), std::string::npos) << text;
  both->CreateStandardSection();  // frees the first (ASan checks the leak)
  EXPECT_NE(both->StandardSection(), nullptr);
  // The second call must find null pointers; otherwise the documents would be freed twice.
  both->Reset();
  both->Reset();
  EXPECT_FALSE(both->HasStandardSection());
  EXPECT_FALSE(both->HasExtendedSection());

  std::unordered_map<std::string, xmlNsPtr> ns;
  // E has no URI and is skipped. The second call for A must keep the first object, because
  // replacing the pointer would leak it.
  PopulateNamespaceMap({{"A", "urn:a"}, {"E", ""}}, &ns);
  xmlNsPtr a = ns["A"];
  PopulateNamespaceMap({{"A", "urn:other"}}, &ns);
  EXPECT_EQ(ns["A"], a);
  EXPECT_EQ(ns.count("E"), 0u);
  // This object was not attached to a node, so no document frees it.
  xmlFreeNs(a);
}

}  // namespace
}  // namespace xml
}  // namespace xmpmeta
