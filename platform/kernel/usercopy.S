/*
 * The copy routine for memory a caller of the library handed in, which
 * may be unmapped or read-only: the host's own calls answer EFAULT for
 * such a pointer, and so must ours, where a plain load would crash.
 *
 * Nothing is checked before the copy, so a good pointer costs no more
 * than a plain copy loop (no string instruction: its start-up would
 * dominate the small records copied here).  A fault of any instruction
 * from kern_copy_user up to kern_copy_user_fault reaches the fault
 * dispatcher (xcpt.cpp), which knows the routine by that range and
 * resumes at kern_copy_user_fault: the routine then returns 1 in place
 * of 0.  Being assembly, it is never instrumented by a sanitizer, whose
 * checks would fault first.
 *
 * int kern_copy_user(void *dst, const void *src, size_t n)
 */
	.text
	.globl	kern_copy_user
	.hidden	kern_copy_user
	.type	kern_copy_user, @function
	.globl	kern_copy_user_fault
	.hidden	kern_copy_user_fault
kern_copy_user:
	.cfi_startproc
	cmpq	$8, %rdx
	jb	2f
	/* whole words while there are */
1:	movq	(%rsi), %rax
	movq	%rax, (%rdi)
	addq	$8, %rsi
	addq	$8, %rdi
	subq	$8, %rdx
	cmpq	$8, %rdx
	jae	1b
2:	testq	%rdx, %rdx
	jz	4f
	/* then the bytes left */
3:	movb	(%rsi), %al
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decq	%rdx
	jnz	3b
4:	xorl	%eax, %eax
	ret
kern_copy_user_fault:
	movl	$1, %eax
	ret
	.cfi_endproc
	.size	kern_copy_user, . - kern_copy_user

	.section .note.GNU-stack, "", @progbits
