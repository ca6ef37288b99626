/*
 * The copy routine for memory a caller of the library handed in, which
 * may be unmapped or read-only: the host's own calls answer EFAULT for
 * such a pointer, and so must ours, where a plain load would crash.
 *
 * Nothing is checked before the copy, so a good pointer costs no more
 * than a memcpy.  A fault of the one instruction that touches either side
 * reaches the fault dispatcher (xcpt.cpp), which knows that instruction
 * by its address and resumes at kern_copy_user_fault in its place: the
 * routine then returns 1 in place of 0.  Being assembly, it is never
 * instrumented by a sanitizer, whose checks would fault first.
 *
 * int kern_copy_user(void *dst, const void *src, size_t n)
 */
	.text
	.globl	kern_copy_user
	.hidden	kern_copy_user
	.type	kern_copy_user, @function
	.globl	kern_copy_user_insn
	.hidden	kern_copy_user_insn
	.globl	kern_copy_user_fault
	.hidden	kern_copy_user_fault
kern_copy_user:
	.cfi_startproc
	movq	%rdx, %rcx
kern_copy_user_insn:
	rep movsb
	xorl	%eax, %eax
	ret
kern_copy_user_fault:
	movl	$1, %eax
	ret
	.cfi_endproc
	.size	kern_copy_user, . - kern_copy_user

	.section .note.GNU-stack, "", @progbits
