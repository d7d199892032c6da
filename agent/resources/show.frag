#version 120
#extension GL_ARB_texture_rectangle : enable
// The effect's picture as it is. It reads each pixel at its centre, so while
// the picture meets the frame one to one its billboard runs it straight into
// the frame with unfiltered reads, far cheaper in a software renderer than a
// filtered textured quad.
uniform sampler2DRect inputImage;

void main() { gl_FragColor = texture2DRect(inputImage, gl_TexCoord[0].st); }
