/*
 * User pointers. An address that came from a user program is a UserPtr<T>,
 * not a T*: the only ways to reach the memory behind it are the copy
 * helpers here, each of which first checks that the whole range lies below
 * MM_USER_MAX (so never in the kernel, the handle table or the stub page)
 * and that every page is mapped, and writable for a copy out.
 *
 * Bulk buffers that a service fills or drains in place (file reads and
 * writes, messages) are a UserRange: checked once for the access asked and
 * only then handed over as a plain pointer.
 *
 * Checks and copies run on the calling thread in its own address space.
 * The copies themselves go through the fault-safe routines of usercopy.S:
 * a page that is not there after all fails the copy (EINVAL), and so does
 * a copy-on-write page that finds no frame (ENOMEM), never the kernel. A
 * write check makes the range's pages the process's own (copied when
 * shared), so a service writing in place after it cannot fault either; a
 * program has no second thread that could unmap them meanwhile.
 */
#pragma once

#include <kovra.h>
#include <mm_virt.h>

namespace user {

enum class Access { Read, Write };

// The byte range [Addr, Addr + Size) may be read (or written) by the
// kernel for the user. An empty range needs only a user address.
// 0, EINVAL, or ENOMEM for a write range whose shared pages could not be
// copied.
inline int Check(tVAddr Addr, Uint64 Size, Access A)
{
	if (Size > MM_USER_MAX || !MM_IsUserRange(Addr, (size_t)Size))
		return EINVAL;
	if (Size == 0)
		return 0;
	if (A == Access::Write)
		return MM_PrepareUserWrite(Addr, (size_t)Size);
	return MM_IsValidBuffer(Addr, (size_t)Size) ? 0 : EINVAL;
}
inline bool RangeOK(tVAddr Addr, Uint64 Size, Access A) { return Check(Addr, Size, A) == 0; }

// Count elements of ElemSize bytes, without overflow; false when it does
// not fit 32 bits.
inline bool SizeOf(Uint64 Count, size_t ElemSize, Uint64 *Bytes)
{
	if (Count > 0xFFFFFFFFull)
		return false;
	*Bytes = Count * ElemSize;
	return *Bytes <= 0xFFFFFFFFull;
}

} // namespace user

template <typename T> class UserPtr
{
  public:
	constexpr UserPtr() = default;
	explicit constexpr UserPtr(Uint Raw) : m_Addr(Raw) {}

	bool IsNull() const { return m_Addr == 0; }
	tVAddr Addr() const { return m_Addr; }

	[[nodiscard]] bool CanRead(Uint64 Count = 1) const { return Check(Count, user::Access::Read); }
	[[nodiscard]] bool CanWrite(Uint64 Count = 1) const { return Check(Count, user::Access::Write); }

	// 0, or why the copy failed (EINVAL, ENOMEM).
	[[nodiscard]] int Read(T *Dest, Uint64 Count = 1) const
	{
		if (int e = Error(Count, user::Access::Read))
			return e;
		return User_CopySafe(Dest, (const void *)m_Addr, (size_t)Count * sizeof(T));
	}
	[[nodiscard]] int Write(const T *Src, Uint64 Count = 1) const
	{
		if (int e = Error(Count, user::Access::Write))
			return e;
		return User_CopySafe((void *)m_Addr, Src, (size_t)Count * sizeof(T));
	}
	[[nodiscard]] bool CopyIn(T *Dest, Uint64 Count = 1) const { return Read(Dest, Count) == 0; }
	[[nodiscard]] bool CopyOut(const T *Src, Uint64 Count = 1) const { return Write(Src, Count) == 0; }
	// The Index-th element; a null pointer when the address would wrap.
	UserPtr At(Uint64 Index) const
	{
		Uint64 off;
		if (!user::SizeOf(Index, sizeof(T), &off) || m_Addr + off > 0xFFFFFFFFull)
			return UserPtr();
		return UserPtr((Uint)(m_Addr + off));
	}

  private:
	int Error(Uint64 Count, user::Access A) const
	{
		Uint64 bytes;
		if (m_Addr == 0 || !user::SizeOf(Count, sizeof(T), &bytes))
			return EINVAL;
		return user::Check(m_Addr, bytes, A);
	}
	bool Check(Uint64 Count, user::Access A) const { return Error(Count, A) == 0; }

	tVAddr m_Addr = 0;
};

// A user byte range checked for one kind of access.
class UserRange
{
  public:
	static UserRange ForRead(Uint Addr, Uint64 Size) { return UserRange(Addr, Size, user::Access::Read); }
	static UserRange ForWrite(Uint Addr, Uint64 Size)
	{
		return UserRange(Addr, Size, user::Access::Write);
	}

	bool Valid() const { return m_Valid; }
	// The checked memory, for a service that works on it in place.
	void *Ptr() const { return m_Valid ? (void *)m_Addr : nullptr; }
	size_t Size() const { return m_Valid ? (size_t)m_Size : 0; }

  private:
	UserRange(Uint Addr, Uint64 Size, user::Access A)
	    : m_Addr(Addr), m_Size(Size), m_Valid(Addr != 0 && user::RangeOK(Addr, Size, A))
	{
	}
	tVAddr m_Addr;
	Uint64 m_Size;
	bool m_Valid;
};

// A NUL-terminated user string copied into the kernel heap. At most MaxLen
// bytes are accepted, the NUL included.
class [[nodiscard]] UserString
{
  public:
	enum Status { Ok, Null, Fault, TooLong, NoMemory };

	UserString() = default;
	~UserString() { Reset(); }
	UserString(const UserString &) = delete;
	UserString &operator=(const UserString &) = delete;

	// Copies the string at Addr; the status says what became of it.
	Status CopyIn(Uint Addr, size_t MaxLen)
	{
		Reset();
		if (Addr == 0)
			return m_Status = Null;
		const size_t len = Measure(Addr, MaxLen);
		if (len == kFault)
			return m_Status = Fault;
		if (len == kTooLong)
			return m_Status = TooLong;
		m_Str = (char *)malloc(len + 1);
		if (!m_Str)
			return m_Status = NoMemory;
		if (User_CopySafe(m_Str, (const void *)Addr, len) != 0) {
			Reset();
			return m_Status = Fault;
		}
		m_Str[len] = '\0';
		m_Len = len;
		return m_Status = Ok;
	}

	const char *Get() const { return m_Str; }
	size_t Length() const { return m_Len; }
	Status State() const { return m_Status; }
	// Gives the heap copy to the caller.
	char *Release()
	{
		char *s = m_Str;
		m_Str = nullptr;
		m_Len = 0;
		return s;
	}

	// The length of the user string at Addr (without its NUL) when all of
	// it, NUL included, lies in readable user pages within MaxLen bytes.
	static constexpr size_t kFault = (size_t)-1;
	static constexpr size_t kTooLong = (size_t)-2;
	static size_t Measure(Uint Addr, size_t MaxLen)
	{
		if (MaxLen == 0)
			return kTooLong;
		if (!user::RangeOK(Addr, 1, user::Access::Read))
			return kFault;
		// The scan never leaves user memory: the end of it is a fault.
		const size_t room = MM_USER_MAX - Addr;
		const size_t limit = MaxLen < room ? MaxLen : room;
		size_t n = 0;
		if (User_StrLenSafe((const char *)Addr, limit, &n) != 0)
			return kFault;
		if (n < limit)
			return n;
		return limit < MaxLen ? kFault : kTooLong;
	}

  private:
	void Reset()
	{
		if (m_Str)
			free(m_Str);
		m_Str = nullptr;
		m_Len = 0;
	}

	char *m_Str = nullptr;
	size_t m_Len = 0;
	Status m_Status = Null;
};
