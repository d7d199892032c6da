#version 120
#extension GL_ARB_texture_rectangle : enable
// Mirror: right of the mirror line the picture shows its left side reversed, as in a mirror standing on the line.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // the mirror line, 0 to 1 from the left

void main() {
    vec2 at = gl_TexCoord[0].st;
    float line = centreX * inputImageSize.x;
    // Reflected about the line, and about the left edge when the line is left of the middle.
    gl_FragColor = texture2DRect(inputImage, vec2(abs(min(at.x, 2.0 * line - at.x)), at.y));
}
