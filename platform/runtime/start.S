/*
 * The trampoline that the host's __libc_start_main calls in place of main,
 * with argc, argv and envp in the first three argument registers.  It puts
 * them in the three words at the top of the stack, calls __init_app, and
 * then trusts nothing but the stack pointer: __init_app may have moved the
 * words (and the stack top) lower and left any register changed.  main's
 * result goes to exit; there is nothing to return to.
 */
	.text
	.globl	__morva0_start_main
	.hidden	__morva0_start_main
	.type	__morva0_start_main, @function
__morva0_start_main:
	.cfi_startproc
	/* the outermost frame of the program's own code */
	.cfi_undefined rip
	andq	$-16, %rsp
	/* three words plus this pad keep the call 16-byte aligned */
	subq	$8, %rsp
	pushq	%rdx
	pushq	%rsi
	pushq	%rdi
	call	__init_app@PLT
	movl	(%rsp), %edi
	movq	8(%rsp), %rsi
	movq	16(%rsp), %rdx
	/* the words stay above main's frames */
	andq	$-16, %rsp
	call	*__morva0_main(%rip)
	movl	%eax, %edi
	call	exit@PLT
	hlt
	.cfi_endproc
	.size	__morva0_start_main, .-__morva0_start_main

	.section .note.GNU-stack, "", @progbits
