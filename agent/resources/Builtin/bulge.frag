#version 120
#extension GL_ARB_texture_rectangle : enable
// Bulge: inside a circle about the centre the picture is read nearer the centre, so it swells like a convex lens.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // 0 to 1 from the left
uniform float centreY;  // 0 to 1 from the bottom
uniform float radius;   // of the circle, in picture heights
uniform float amount;   // 0 to 0.9: how much the middle is magnified (1 / (1 - amount))

void main() {
    vec2 at = gl_TexCoord[0].st;
    // A picture uploaded top row first counts its rows downwards.
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    vec2 centre = vec2(centreX, up > 0.0 ? centreY : 1.0 - centreY) * inputImageSize;
    vec2 d = at - centre;
    // 1 at the middle, 0 at the rim and outside; squared so the rim joins smoothly.
    float k = max(1.0 - length(d) / (radius * inputImageSize.y), 0.0);
    gl_FragColor = texture2DRect(inputImage, centre + d * (1.0 - amount * k * k));
}
