// NCollection_AliasedArray.hxx - stand-in for a header that Debian's Open
// CASCADE 7.6 development package omits although two of its headers include
// it (Poly_ArrayOfNodes.hxx, Poly_ArrayOfUVNodes.hxx).
//
// Who uses it: only the stock benchmark's B-rep reference, which never
// touches triangulations; it is here so those headers parse. It declares the
// members those headers name (a byte block with a fixed element stride) and
// is never on the include path of anything else.
#ifndef _NCollection_AliasedArray_HeaderFile
#define _NCollection_AliasedArray_HeaderFile

#include <Standard_Integer.hxx>
#include <Standard_TypeDef.hxx>

#include <cstdlib>
#include <cstring>
#include <utility>

template <int MyAlignSize = 16>
class NCollection_AliasedArray {
public:
    explicit NCollection_AliasedArray(Standard_Integer theStride) : myStride(theStride) {}
    NCollection_AliasedArray(Standard_Integer theStride, Standard_Integer theLength)
        : myStride(theStride), mySize(theLength) {
        if (mySize > 0) myData = static_cast<Standard_Byte*>(std::calloc(std::size_t(mySize), std::size_t(myStride)));
    }
    template <typename Type>
    NCollection_AliasedArray(const Type& theBegin, Standard_Integer theLength)
        : myData(reinterpret_cast<Standard_Byte*>(const_cast<Type*>(&theBegin))),
          myStride(Standard_Integer(sizeof(Type))),
          mySize(theLength),
          myDeletable(false) {}
    NCollection_AliasedArray(NCollection_AliasedArray&& theOther) noexcept { Move(theOther); }
    NCollection_AliasedArray(const NCollection_AliasedArray&) = delete;
    NCollection_AliasedArray& operator=(const NCollection_AliasedArray&) = delete;
    ~NCollection_AliasedArray() { release(); }

    Standard_Integer Stride() const { return myStride; }
    Standard_Integer Size() const { return mySize; }
    Standard_Integer Length() const { return mySize; }
    Standard_Boolean IsEmpty() const { return mySize == 0; }

    NCollection_AliasedArray& Move(NCollection_AliasedArray& theOther) {
        if (&theOther == this) return *this;
        release();
        myData = std::exchange(theOther.myData, nullptr);
        myStride = theOther.myStride;
        mySize = std::exchange(theOther.mySize, 0);
        myDeletable = theOther.myDeletable;
        return *this;
    }

    template <typename Type>
    const Type& Value(Standard_Integer theIndex) const {
        return *reinterpret_cast<const Type*>(myData + std::size_t(myStride) * std::size_t(theIndex));
    }
    template <typename Type>
    Type& ChangeValue(Standard_Integer theIndex) {
        return *reinterpret_cast<Type*>(myData + std::size_t(myStride) * std::size_t(theIndex));
    }

protected:
    void release() {
        if (myDeletable) std::free(myData);
        myData = nullptr;
        mySize = 0;
    }

    Standard_Byte* myData = nullptr;
    Standard_Integer myStride = 0;
    Standard_Integer mySize = 0;
    Standard_Boolean myDeletable = true;
};

#endif
