#include "sablekit/pipeline/tokens.h"

#include <unordered_set>

namespace sablekit::pipeline {

namespace {

// Common English words that say nothing about a document. The list is kept exactly as it has
// always been (duplicates and one-letter entries included) so that stored texts stay comparable.
constexpr std::string_view kStopWords =
    "a,about,above,across,after,again,against,all,almost,alone,along,already,also,although,always,among,an,and,"
    "another,any,anybody,anyone,anything,anywhere,are,area,areas,around,as,ask,asked,asking,asks,at,away,b,back,"
    "backed,backing,backs,be,became,because,become,becomes,been,before,began,behind,being,beings,best,better,"
    "between,big,both,but,by,c,came,can,cannot,case,cases,certain,certainly,clear,clearly,come,could,d,did,differ,"
    "different,differently,do,does,done,down,down,downed,downing,downs,during,e,each,early,either,end,ended,ending,"
    "ends,enough,even,evenly,ever,every,everybody,everyone,everything,everywhere,f,face,faces,fact,facts,far,felt,"
    "few,find,finds,first,for,four,from,full,fully,further,furthered,furthering,furthers,g,gave,general,generally,"
    "get,gets,give,given,gives,go,going,good,goods,got,great,greater,greatest,group,grouped,grouping,groups,h,had,"
    "has,have,having,he,her,here,herself,high,high,high,higher,highest,him,himself,his,how,however,i,if,important,"
    "in,interest,interested,interesting,interests,into,is,it,its,itself,j,just,k,keep,keeps,kind,knew,know,known,"
    "knows,l,large,largely,last,later,latest,least,less,let,lets,like,likely,long,longer,longest,m,made,make,"
    "making,man,many,may,me,member,members,men,might,more,most,mostly,mr,mrs,much,must,my,myself,n,necessary,need,"
    "needed,needing,needs,never,new,new,newer,newest,next,no,nobody,non,noone,not,nothing,now,nowhere,number,"
    "numbers,o,of,off,often,old,older,oldest,on,once,one,only,open,opened,opening,opens,or,order,ordered,ordering,"
    "orders,other,others,our,out,over,p,part,parted,parting,parts,per,perhaps,place,places,point,pointed,pointing,"
    "points,possible,present,presented,presenting,presents,problem,problems,put,puts,q,quite,r,rather,really,right,"
    "right,room,rooms,s,said,same,saw,say,says,second,seconds,see,seem,seemed,seeming,seems,sees,several,shall,she,"
    "should,show,showed,showing,shows,side,sides,since,small,smaller,smallest,so,some,somebody,someone,something,"
    "somewhere,state,states,still,still,such,sure,t,take,taken,than,that,the,their,them,then,there,therefore,these,"
    "they,thing,things,think,thinks,this,those,though,thought,thoughts,three,through,thus,to,today,together,too,"
    "took,toward,turn,turned,turning,turns,two,u,under,until,up,upon,us,use,used,uses,v,very,w,want,wanted,wanting,"
    "wants,was,way,ways,we,well,wells,went,were,what,when,where,whether,which,while,who,whole,whose,why,will,with,"
    "within,without,work,worked,working,works,would,x,y,year,years,yet,you,young,younger,youngest,your,yours,z";

const std::unordered_set<std::string_view>& stopWords() {
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> s;
    std::string_view rest = kStopWords;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      s.insert(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return s;
  }();
  return set;
}

bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' || c == ':' ||
         c == '/' || c == '\\' || c == '.' || c == '(' || c == ')' || c == '-';
}

constexpr size_t kMinLength = 3;
constexpr size_t kMaxLength = 25;

}  // namespace

bool isWordSeparator(char c) { return c == ' ' || c == '?' || c == '\n' || c == '|' || c == '[' || c == ']'; }

std::string cleanToken(std::string_view word) {
  std::string clean;
  for (char c : word) {
    if (!kept(c)) continue;
    clean.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // One left-to-right pass: a doubled mark is dropped and the scan goes on after it, so marks
  // brought together by a deletion stay.
  std::string out;
  for (size_t i = 0; i < clean.size(); i++) {
    if (i + 1 < clean.size() && clean[i] == clean[i + 1] && (clean[i] == '-' || clean[i] == '.' || clean[i] == ',')) {
      i++;
      continue;
    }
    out.push_back(clean[i]);
  }
  if (out.size() < kMinLength || out.size() > kMaxLength || stopWords().contains(out)) return {};
  return out;
}

std::string Tokenize(std::string_view text) {
  // Characters outside ASCII are removed outright; in UTF-8 every byte of them is above 0x7F.
  std::string ascii;
  ascii.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
  }
  std::string out;
  std::unordered_set<std::string> seen;
  size_t i = 0;
  while (i < ascii.size()) {
    while (i < ascii.size() && isWordSeparator(ascii[i])) i++;
    size_t start = i;
    while (i < ascii.size() && !isWordSeparator(ascii[i])) i++;
    if (start == i) break;
    std::string word = cleanToken(std::string_view(ascii).substr(start, i - start));
    if (word.empty() || !seen.insert(word).second) continue;
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace sablekit::pipeline
